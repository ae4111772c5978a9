/*
 * Builds a zip archive by appending to one string. Add writes an entry's local header, name and
 * body at once and keeps a record of the same values; Finish walks those records in the order
 * added to write the central directory and the end record, then empties the writer. Offsets count
 * from the start of that string, so the result has to begin at byte 0 of the archive.
 */
#include "dashboards/zip.h"

#include <zlib.h>

#include <ctime>

namespace dashboards {

namespace {

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// Low half first, and put16 puts the low byte first, so 0x04034b50 comes out as 50 4b 03 04.
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// Raw deflate (no zlib header), as zip entries carry it; empty on failure.
std::string deflateRaw(std::string_view in) {
  z_stream z{};
  // Negative window bits make zlib leave out its own header and checksum; the entry carries a
  // CRC-32 instead.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return r == Z_STREAM_END ? out : std::string();
}

void dosTime(std::chrono::system_clock::time_point t, uint16_t& time, uint16_t& date) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  // An earlier year would turn negative in the 7-bit year field, so such times become midnight on
  // 1 January 1980.
  if (tm.tm_year < 80) tm = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0};  // DOS time begins in 1980
  // Seconds are kept in steps of two: 13:45:31 gives 13, 45 and 15, packed as 0x6daf.
  time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

void ZipWriter::Add(std::string name, std::string_view data, std::chrono::system_clock::time_point modified) {
  Central c;
  c.name = std::move(name);
  c.size = static_cast<uint32_t>(data.size());
  c.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // Taken before anything is appended, so it points at this entry's local header.
  c.offset = static_cast<uint32_t>(out_.size());
  dosTime(modified, c.time, c.date);
  std::string packed = deflateRaw(data);
  std::string_view body = data;
  c.method = 0;
  // Empty data ends up stored, as no packed form is smaller than 0 bytes.
  if (!packed.empty() && packed.size() < data.size()) {
    c.method = 8;
    body = packed;
  }
  c.compressed = static_cast<uint32_t>(body.size());

  put32(out_, 0x04034b50);
  putCommon(c);
  put16(out_, 0);  // extra
  out_ += c.name;
  out_.append(body.data(), body.size());
  // Comes last because the move empties c.name, which is written above.
  entries_.push_back(std::move(c));
}

// The fields that the local header and the central directory share, from
// "version needed" to the name's length.
void ZipWriter::putCommon(const Central& c) {
  put16(out_, 20);       // version needed: 2.0 (deflate)
  put16(out_, 1 << 11);  // names are UTF-8
  put16(out_, c.method);
  put16(out_, c.time);
  put16(out_, c.date);
  put32(out_, c.crc);
  put32(out_, c.compressed);
  put32(out_, c.size);
  put16(out_, static_cast<uint16_t>(c.name.size()));
}

std::string ZipWriter::Finish() {
  auto dirStart = static_cast<uint32_t>(out_.size());
  for (const auto& c : entries_) {
    put32(out_, 0x02014b50);
    put16(out_, 20);  // made by: MS-DOS attributes, 2.0
    putCommon(c);
    put16(out_, 0);  // extra
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk
    put16(out_, 0);  // internal attributes
    put32(out_, 0);  // external attributes
    put32(out_, c.offset);
    out_ += c.name;
  }
  auto dirSize = static_cast<uint32_t>(out_.size()) - dirStart;
  put32(out_, 0x06054b50);
  put16(out_, 0);
  put16(out_, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same here.
  put16(out_, static_cast<uint16_t>(entries_.size()));
  put16(out_, static_cast<uint16_t>(entries_.size()));
  put32(out_, dirSize);
  put32(out_, dirStart);
  put16(out_, 0);
  entries_.clear();
  std::string done = std::move(out_);
  // A moved-from string has unspecified content, and the next archive's offsets rely on starting
  // from zero.
  out_.clear();
  return done;
}

}  // namespace dashboards
