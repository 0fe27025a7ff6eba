#pragma once
// How the reading tools look through a chat's folder: the walk that list_files and search_files share,
// and the search of one file's lines for a text in any letter case. The walk opens every folder and
// file through the descriptor of the folder it was found in, never by a path checked earlier, so a
// folder swapped for a link meanwhile cannot lead it out; and it offers only names that the reads
// accept: no .git in any letter case, no secret file, no name that holds a line break.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvella::tools {

// Entries looked at in one walk, in all its folders together; the next one ends it.
inline constexpr std::size_t walk_entries = 20'000;

// The dependency, build and cache folders that the walks never enter, compared as written (a folder
// named Build is entered), and .git in any letter case.
bool is_never_entered(std::string_view name);

// The type a directory listing gave for `name` in `folder`; DT_UNKNOWN, which some file systems give for
// every entry, is settled without following a link (DT_FIFO stands for any kind that is not a plain
// file, a folder or a link). DT_UNKNOWN when the entry has gone.
unsigned char settled_type(int folder, const std::string& name, unsigned char listed);

// A folder that a walk has opened, open as long as anyone holds it.
struct OpenFolder {
  int fd;
  explicit OpenFolder(int f) : fd(f) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();
};

// One entry that a walk offers: `name` (as on disk) in `folder`.
struct WalkedFile {
  const std::shared_ptr<const OpenFolder>& folder;
  const std::string& name;
  const std::string& label;  // relative to the chat's folder, "/" between names, shown as UTF-8
  bool plain;                // a regular file by the folder's listing (not a FIFO, socket or device)
};

// Answers whether the walk goes on.
using WalkStep = std::function<bool(const WalkedFile& file)>;

// Breadth first from the folder `start` (labelled `start_label`): each folder's entries in the byte
// order of their names, subfolders queued in that order. Links are never followed or offered, folders
// that cannot be read give nothing, and the walk ends at the entry that passes walk_entries.
void walk_folder_files(const std::filesystem::path& start, std::string_view start_label,
                       const WalkStep& step);

// search_files below the folder `start`: every file that the walk offers searched as TextSearch does,
// the hits in the walk's order. Several files are read at once, on threads of its own that end with it.
std::vector<std::string> search_folder(const std::filesystem::path& start, std::string_view start_label,
                                       std::string_view needle);

// The lines of files that contain a text, gathered into one list of hits "label:number: line" (the line
// trimmed of white space and cut to 200 characters) that ends with a note at the 100th. A line matches
// when its full Unicode lower-case form contains the needle; a file that is not plain UTF-8 text of at
// most 1,000,000 bytes adds nothing. Reuses one read buffer, so keep one per walk, on one thread.
class TextSearch {
 public:
  // `needle` is already lower-case.
  explicit TextSearch(std::string_view needle);
  ~TextSearch();
  TextSearch(const TextSearch&) = delete;
  TextSearch& operator=(const TextSearch&) = delete;

  // The file `name` of the open folder `folder`. False once the list is full: the search must stop.
  bool search_at(int folder, const std::string& name, std::string_view label, std::vector<std::string>& hits);
  // A file by its resolved path, read as read_file reads it.
  bool search_path(const std::filesystem::path& full, std::string_view label, std::vector<std::string>& hits);
  // Text already read; `checked` when it is known to be UTF-8 without zero bytes.
  bool search_text(std::string_view text, bool checked, std::string_view label,
                   std::vector<std::string>& hits) const;

 private:
  enum class Way {
    never,    // the needle holds a line feed, which no line does
    ascii,    // an ASCII needle: its bytes are looked for in any letter case, lines split only around them
    unicode,  // a needle beyond ASCII: only lines with bytes beyond ASCII can hold it
    lines,    // every line lower-cased: an empty needle, or a locale where an ASCII letter lower-cases
              // otherwise (a Turkic one's I)
  };
  std::size_t find_ascii(std::string_view text, std::size_t from) const;
  bool search_lines(std::string_view text, bool checked, bool beyond_ascii_only, std::string_view label,
                    std::vector<std::string>& hits) const;

  std::string needle_;
  std::string case_bits_;  // per needle byte: 0x20 for a letter, which matches either case, else 0
  Way way_;
  std::unique_ptr<char[]> buffer_;
  dev_t view_device_ = 0;  // the device last asked whether it is one of the kernel's own views
  bool view_known_ = false;
  bool view_answer_ = false;
};

// The lines of one file (by its resolved path) that contain `needle` (already lower-case), appended to
// `hits`. False once `hits` holds 100 lines, with the closing note after them: the search must stop.
bool search_file_lines(std::string_view needle, std::vector<std::string>& hits,
                       const std::filesystem::path& full, std::string_view label);

}  // namespace corvella::tools
