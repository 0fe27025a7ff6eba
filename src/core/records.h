#pragma once
// The records a chat request is made of: which engine answers (Pick), the chat so far (Message) and the
// files on a message (Attached). Each reads from an object by key or from an array by position; no value
// is checked or trimmed here, the turns decide what a kind, level or role means.
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace corvella::engines {

struct Pick {
  std::string kind;
  std::string model;
  std::optional<std::string> level;
  bool fast = false;
};

struct Attached {
  std::string name;
  std::optional<std::string> text;   // a text file's whole content
  std::optional<std::string> image;  // a picture's MIME type
  std::optional<std::string> path;   // the stored copy in the pictures folder
};

struct Message {
  std::string role;
  std::string text;
  std::optional<std::string> who;  // the model that wrote an answer
  std::vector<Attached> files;     // the person's attachments
  std::vector<Attached> made;      // the pictures an answer made
};

// What one turn sends an engine: the text (earlier messages written out when the engine missed them)
// and the pictures that go with it, each a file and its MIME type.
struct Picture {
  std::string path;
  std::string type;
};
struct TurnMessage {
  std::string text;
  std::vector<Picture> pictures;
};

// Failures are the JSON reader's own texts ("missing field `kind`", "invalid type: null, expected a
// boolean", "invalid length 5, expected struct Pick with 4 elements"), so a page sees one style of fault
// whichever argument it got wrong.
Result<Pick> read_pick(const json::value& v);
Result<Message> read_message(const json::value& v);
Result<std::vector<Message>> read_messages(const json::value& v);
Result<std::vector<Attached>> read_attached_list(const json::value& v);

// What a value is, as those texts name it; a real number always shows its decimal point ("2.0"), so a
// float in place of a whole number is never mistaken for one.
std::string describe_found(const json::value& v);

}  // namespace corvella::engines
