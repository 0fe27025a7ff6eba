#include "util/large_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace corvella {

namespace {

constexpr std::size_t rounded(std::size_t n) { return (n + large_block - 1) / large_block * large_block; }

// A mapping of `size` bytes (rounded up to whole huge pages) that starts on a huge page's boundary.
void* map_large(std::size_t size) {
  const std::size_t length = rounded(size);
  void* got = ::mmap(nullptr, length + large_block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) throw std::bad_alloc();
  // One huge page more than needed was mapped; what lies before the boundary and after the block goes.
  char* const mapped = static_cast<char*>(got);
  const std::size_t head = (large_block - reinterpret_cast<std::uintptr_t>(got) % large_block) % large_block;
  char* const block = mapped + head;
  if (head > 0) ::munmap(mapped, head);
  if (head < large_block) ::munmap(block + length, large_block - head);
  ::madvise(block, length, MADV_HUGEPAGE);  // a system without them maps small pages all the same
  return block;
}

void unmap_large(void* p, std::size_t size) { ::munmap(p, rounded(size)); }

class LargeBlocks final : public boost::json::memory_resource {
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n >= large_block && align <= large_block) return map_large(n);
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (n >= large_block && align <= large_block) return unmap_large(p, n);
    ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

boost::json::storage_ptr large_storage() {
  static auto* const blocks = new LargeBlocks;  // never destroyed: values may outlive statics at exit
  return boost::json::storage_ptr(blocks);
}

void LargeFree::operator()(char* p) const {
  if (size >= large_block) unmap_large(p, size);
  else delete[] p;
}

LargeBuffer large_buffer(std::size_t size) {
  if (size >= large_block) return LargeBuffer(static_cast<char*>(map_large(size)), LargeFree{size});
  return LargeBuffer(new char[size], LargeFree{size});
}

}  // namespace corvella
