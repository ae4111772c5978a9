// ZipWriter: a zip archive (PKWARE APPNOTE, no zip64) built in memory, each
// entry deflated with zlib or stored when deflating does not pay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dashboards {

class ZipWriter {
 public:
  // `name` uses "/" between folders; `modified` becomes the entry's DOS
  // date and time (local calendar fields are the caller's choice: UTC here).
  void Add(std::string name, std::string_view data, std::chrono::system_clock::time_point modified);
  // The whole archive; the writer is empty afterwards.
  std::string Finish();

 private:
  struct Central {
    std::string name;
    uint16_t method;
    uint32_t crc, compressed, size, offset;
    uint16_t time, date;
  };
  void putCommon(const Central& c);
  std::string out_;
  std::vector<Central> entries_;
};

}  // namespace dashboards
