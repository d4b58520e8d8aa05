// Scratch memory of the host answers' products (packed operands, sums), kept from one call for the
// next: megabytes taken fresh from the system on every call cost a fifth of a product in page
// faults, and handing them back (unmapping) flushes every core's address translations.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace xk {

// One block of scratch, the holder's alone until it is destroyed (then it goes back to the pool,
// which keeps a few blocks of bounded size). Safe to take and give back from any thread.
class ProductScratch {
 public:
  // `parts` byte counts; each part starts on a 64-byte boundary. The contents are unspecified.
  ProductScratch(std::initializer_list<size_t> parts);
  ~ProductScratch();
  ProductScratch(const ProductScratch&) = delete;
  ProductScratch& operator=(const ProductScratch&) = delete;

  template <typename T>
  T* part(size_t i) const {
    return reinterpret_cast<T*>(m_block.data.get() + m_offsets[i]);
  }

  struct AlignedDelete {
    void operator()(std::byte* p) const;
  };
  struct Block {
    std::unique_ptr<std::byte[], AlignedDelete> data;
    size_t size = 0;
  };

 private:
  Block m_block;
  std::vector<size_t> m_offsets;
};

}  // namespace xk
