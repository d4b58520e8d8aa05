#include "modules/compute/product_scratch.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace xk {

namespace {

// Blocks waiting in the pool, and the largest block kept.
constexpr size_t kPooledBlocks = 8;
constexpr size_t kPooledBlockBytes = size_t(64) << 20;
constexpr std::align_val_t kBlockAlign{64};

std::mutex& poolMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<ProductScratch::Block>& pool() {
  static std::vector<ProductScratch::Block> blocks;
  return blocks;
}

}  // namespace

void ProductScratch::AlignedDelete::operator()(std::byte* p) const { ::operator delete[](p, kBlockAlign); }

ProductScratch::ProductScratch(std::initializer_list<size_t> parts) {
  size_t bytes = 0;
  for (const size_t part : parts) {
    m_offsets.push_back(bytes);
    bytes += (part + 63) / 64 * 64;
  }
  {
    std::lock_guard<std::mutex> lock(poolMutex());
    std::vector<Block>& free = pool();
    auto best = free.end();  // the smallest block that is large enough
    for (auto it = free.begin(); it != free.end(); ++it)
      if (it->size >= bytes && (best == free.end() || it->size < best->size)) best = it;
    if (best != free.end()) {
      m_block = std::move(*best);
      free.erase(best);
      return;
    }
  }
  m_block.data.reset(static_cast<std::byte*>(::operator new[](std::max<size_t>(bytes, 1), kBlockAlign)));
  m_block.size = bytes;
}

ProductScratch::~ProductScratch() {
  if (m_block.size > kPooledBlockBytes) return;
  std::lock_guard<std::mutex> lock(poolMutex());
  std::vector<Block>& free = pool();
  if (free.size() < kPooledBlocks) {
    free.push_back(std::move(m_block));
    return;
  }
  const auto smallest =
      std::min_element(free.begin(), free.end(), [](const Block& x, const Block& y) { return x.size < y.size; });
  if (smallest->size < m_block.size) *smallest = std::move(m_block);
}

}  // namespace xk
