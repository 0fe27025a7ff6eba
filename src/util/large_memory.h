#pragma once
// Memory for texts of many megabytes: another app's chat can hold a single message of a hundred
// megabytes, read, parsed and handed on in a few blocks of its size. Fresh memory of that size costs
// more in the kernel's page faults than the copying itself, so blocks from 2 MiB up are mapped on their
// own with transparent huge pages asked for (where the system offers them only when asked); smaller
// blocks come from the usual heap.
#include <boost/json/storage_ptr.hpp>
#include <cstddef>
#include <memory>

namespace corvella {

inline constexpr std::size_t large_block = std::size_t{2} << 20;

// A JSON storage whose large blocks are mapped as above. It lives as long as the program.
boost::json::storage_ptr large_storage();

struct LargeFree {
  std::size_t size = 0;
  void operator()(char* p) const;
};
using LargeBuffer = std::unique_ptr<char[], LargeFree>;

// `size` bytes, not cleared.
LargeBuffer large_buffer(std::size_t size);

}  // namespace corvella
