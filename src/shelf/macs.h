#pragma once
// The user's Macs: the Host entries of the user's own ssh configuration whose name says "mac", then the
// paired computers that are Macs. A Mac's id is the destination handed to ssh, so this list is also
// the whole list of destinations that ssh may ever be given.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvella::shelf {

struct Mac {
  std::string id;    // the ssh destination
  std::string name;  // the display name
  // A paired computer names itself and its address, so it is reached only with a host key the user
  // already accepted and without the user's agent or forwardings. The user's own entries keep theirs.
  bool paired = false;
};

// What the sync side knows of one paired device.
struct PairedDevice {
  std::string kind, os, name, addr;
};

// 1 to 99 bytes of ASCII letters, digits, ".", "_" and "-", not starting with "-" or ".".
bool is_safe_host_name(std::string_view text);

// Lowercased (full Unicode), keeping only the ASCII letters and digits.
std::string fold_name(std::string_view text);

std::string mac_display_name(std::string_view alias);

// The ssh configuration that the list is read from: $USERPROFILE, else $HOME, joined with ".ssh/config".
std::string ssh_config_path();

// The Macs of one configuration text (as read from the file), in file order, with their HostName
// values beside them.
struct ConfigMac {
  std::string alias, name, host;
};
std::vector<ConfigMac> config_macs(std::string_view config);

// Nothing under CORVELLA_HIDDEN; the configuration is read afresh on every call, and one that cannot be
// read gives no Macs of its own.
std::vector<Mac> list_macs();

// The Mac of that id among `list_macs`, or none.
std::optional<Mac> find_mac(std::string_view host);

// Replaces the paired Macs with those of the device list.
void set_paired_macs(const std::vector<PairedDevice>& devices);

// The `macs` answer: [{"id", "name"}…], or the sentence that says why the ssh configuration could not be
// read (a folder, a FIFO or a file over 1 MB in its place). It blocks: run it on the pool for blocking work.
Result<json::value> macs_answer();

}  // namespace corvella::shelf
