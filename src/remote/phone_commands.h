#pragma once
// What a paired phone may ask of this computer: a fixed list of names, most of them the PC page's own
// commands run with the arguments read the phone's way, a few answered here (the phone's start state,
// voice from the phone's microphone). Every other name is refused, so that keys, limits, settings and
// the PC's own remote-control commands never become reachable from a phone.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "remote/remote.h"

namespace corvella {

inline constexpr const char* ask_refused_text = "Answers run on the PC. Send the message again.";
inline constexpr const char* pc_only_text = "Only on the PC. Keys, limits and these settings never leave your PC.";
inline constexpr const char* unknown_phone_command_text =
    "Corvella on the PC does not know that. Update Corvella on the PC.";
inline constexpr const char* folder_refused_text =
    "New folders are picked on the PC. Folders you used there are in this list.";
inline constexpr const char* stopped_answering_text = "The computer stopped answering. Try again.";
inline constexpr const char* voice_not_ready_text = "Voice is not ready on the computer.";
inline constexpr const char* closing_text = "Corvella on the computer is closing.";

// The names a phone may call, besides "sync" and "run" which its session answers itself.
std::span<const std::string_view> phone_command_names();

// One call of a phone's connection: its answer, or the failure sentence for the phone.
asio::awaitable<Result<json::value>> phone_dispatch(std::shared_ptr<RemoteState> remote, std::string name,
                                                    json::value args, std::uint64_t connection);

}  // namespace corvella
