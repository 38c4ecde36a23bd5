/*
 * Works out offsets and stretches from the addresses of views, taken as unsigned integers. The
 * order of the addresses is checked before they are subtracted, because a negative difference
 * would wrap to a huge number.
 */
#include "02_util/toml/danger.h"

#include <cstdint>
#include <limits>

namespace qv::toml::danger {

Result<size_t> SubsliceOffset(std::string_view data, std::string_view sub) {
  auto data_addr = reinterpret_cast<uintptr_t>(data.data());
  auto sub_addr = reinterpret_cast<uintptr_t>(sub.data());
  if (sub_addr < data_addr) {
    return Fail(Errorf("subslice address ({}) is before data address ({})", sub_addr, data_addr));
  }
  uintptr_t offset = sub_addr - data_addr;
  if (offset > static_cast<uintptr_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(Errorf("slice offset larger than int ({})", offset));
  }
  if (offset > data.size()) {
    return Fail(Errorf("slice offset ({}) is farther than data length ({})", offset, data.size()));
  }
  // For a five-byte document, a one-byte sub at offset 4 passes (4+1=5), as does an empty sub at
  // offset 5; two bytes at offset 4 fail.
  if (offset + sub.size() > data.size()) {
    return Fail(Errorf("slice ends ({}+{}) is farther than data length ({})", offset, sub.size(),
                       data.size()));
  }
  return offset;
}

Result<std::string_view> BytesRange(std::string_view start, std::string_view end) {
  if (start.data() == nullptr || end.data() == nullptr) {
    return Fail(NewError("cannot call BytesRange with nil"));
  }
  auto start_addr = reinterpret_cast<uintptr_t>(start.data());
  auto end_addr = reinterpret_cast<uintptr_t>(end.data());
  if (start_addr > end_addr) {
    return Fail(Errorf("start pointer address ({}) is after end pointer address ({})", start_addr,
                       end_addr));
  }
  // With start at offset 2 and a four-byte end at offset 7, the length is 7+4-2=9.
  uintptr_t length = end_addr + end.size() - start_addr;
  // Happens when end stops before start does, for example when it is a short view inside start.
  if (length < start.size()) return Fail(NewError("range length is larger than capacity"));
  return std::string_view(start.data(), length);
}

}  // namespace qv::toml::danger
