/*
 * Compresses and decompresses messages with Brotli while reusing the library's working memory. A
 * writer or reader takes a slot from its pool, and the library allocates from the arena in that
 * slot. The coder state must be destroyed before the slot is returned or freed, because destroying
 * it hands its blocks back to the arena. The whole-message methods drive a writer or reader to its
 * end and append to the caller's string.
 */
#include "utils/grpcserver/brotli/brotli.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace brotli {
namespace {

// Memory of one encoder or decoder, kept between messages: a Brotli state
// cannot be reset, so a finished state is destroyed and the next one is
// built from the blocks the previous one freed.
class Arena {
 public:
  ~Arena() {
    for (auto& [n, p] : free_) std::free(p);
  }
  static void* Alloc(void* opaque, size_t n) { return static_cast<Arena*>(opaque)->alloc(n); }
  // The arena has no lock of its own; a slot belongs to one writer or reader at a time, and the
  // pool's lock covers the handover.
  static void Free(void* opaque, void* p) { static_cast<Arena*>(opaque)->release(p); }

 private:
  static constexpr size_t kHeader = 16;  // keeps the caller's block 16-byte aligned
  static constexpr size_t kMaxCached = 64 * 1024 * 1024;

  // Reuses a block only when its size matches exactly. The requested size is stored in the header
  // in front of the block, so that release can tell it from the pointer alone.
  void* alloc(size_t n) {
    for (size_t i = 0; i < free_.size(); ++i) {
      if (free_[i].first == n) {
        void* p = free_[i].second;
        // Order does not matter in the list, so the last entry fills the gap.
        free_[i] = free_.back();
        free_.pop_back();
        cached_ -= n;
        return static_cast<char*>(p) + kHeader;
      }
    }
    void* p = std::malloc(n + kHeader);
    if (!p) return nullptr;
    *static_cast<size_t*>(p) = n;
    return static_cast<char*>(p) + kHeader;
  }
  void release(void* user) {
    if (!user) return;
    void* p = static_cast<char*>(user) - kHeader;
    size_t n = *static_cast<size_t*>(p);
    // Past 64 MiB of idle blocks, a block goes back to the heap. cached_ counts the requested
    // sizes without headers.
    if (cached_ + n > kMaxCached) {
      std::free(p);
      return;
    }
    cached_ += n;
    free_.emplace_back(n, p);
  }

  std::vector<std::pair<size_t, void*>> free_;
  size_t cached_ = 0;
};

// A locked stack of idle slots. An empty pool creates a new slot instead of waiting, and a slot
// returned when 32 are idle is freed. Slots are held by pointer, so an arena keeps its address
// while the slot changes hands.
template <class Slot>
class Pool {
 public:
  std::unique_ptr<Slot> Get() {
    std::lock_guard lock(mu_);
    if (slots_.empty()) return std::make_unique<Slot>();
    auto s = std::move(slots_.back());
    slots_.pop_back();
    return s;
  }
  void Put(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu_);
    if (slots_.size() < 32) slots_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// Encoders and decoders have separate slot types and thus separate pools, so an arena holds block
// sizes its next user is likely to ask for.
struct EncSlot {
  Arena arena;
};
struct DecSlot {
  Arena arena;
};

Pool<EncSlot>& writers() {
  static Pool<EncSlot> p;
  return p;
}
Pool<DecSlot>& readers() {
  static Pool<DecSlot> p;
  return p;
}

class writerImpl final : public Writer {
 public:
  writerImpl(std::unique_ptr<EncSlot> slot, std::string* dst) : slot_(std::move(slot)), dst_(dst) {
    st_ = BrotliEncoderCreateInstance(&Arena::Alloc, &Arena::Free, &slot_->arena);
    // If creation failed, st_ stays null and the first Write, Flush or Close reports it.
    if (st_) {
      BrotliEncoderSetParameter(st_, BROTLI_PARAM_QUALITY, kQuality);
      BrotliEncoderSetParameter(st_, BROTLI_PARAM_LGWIN, BROTLI_DEFAULT_WINDOW);
    }
  }
  ~writerImpl() override {
    // Runs before slot_ is destroyed, so the arena is still there to take the blocks.
    if (st_) BrotliEncoderDestroyInstance(st_);
  }

  errors::Error Write(std::string_view data) override { return run(BROTLI_OPERATION_PROCESS, data); }
  errors::Error Flush() override { return run(BROTLI_OPERATION_FLUSH, {}); }
  errors::Error Close() override {
    if (!st_) return errors::Error::New("brotli: writer closed");
    auto err = run(BROTLI_OPERATION_FINISH, {});
    // Destroying the encoder first puts its blocks in the arena before another thread can take the
    // slot. This happens even when finishing failed.
    BrotliEncoderDestroyInstance(st_);
    st_ = nullptr;
    dst_ = nullptr;
    writers().Put(std::move(slot_));
    return err;
  }

 private:
  errors::Error run(BrotliEncoderOperation op, std::string_view data) {
    if (!st_) return errors::Error::New("brotli: writer closed or not created");
    size_t avail_in = data.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
    for (;;) {
      // No output buffer is given, so the encoder keeps its output inside. BrotliEncoderTakeOutput
      // lends a pointer to it that is valid only until the next encoder call, hence the immediate
      // append.
      size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(st_, op, &avail_in, &next_in, &avail_out, nullptr, nullptr)) {
        return errors::Error::New("brotli: compression failed");
      }
      size_t n = 0;
      const uint8_t* out = BrotliEncoderTakeOutput(st_, &n);
      if (n) dst_->append(reinterpret_cast<const char*>(out), n);
      bool more = BrotliEncoderHasMoreOutput(st_);
      // Finishing takes as many rounds as the encoder needs to end the stream. The other
      // operations stop once the input is used up and no output waits; a Write may therefore
      // append nothing yet.
      if (op == BROTLI_OPERATION_FINISH) {
        if (BrotliEncoderIsFinished(st_)) return {};
      } else if (avail_in == 0 && !more) {
        return {};
      }
    }
  }

  std::unique_ptr<EncSlot> slot_;
  std::string* dst_;
  BrotliEncoderState* st_ = nullptr;
};

class readerImpl final : public Reader {
 public:
  readerImpl(std::unique_ptr<DecSlot> slot, BrotliDecoderState* st, std::string_view src)
      : slot_(std::move(slot)), st_(st), next_in_(reinterpret_cast<const uint8_t*>(src.data())), avail_in_(src.size()) {}
  ~readerImpl() override { release(false); }

  errors::Result<size_t> Read(char* buf, size_t n) override {
    // The last bytes were delivered by an earlier call. This one reports the end and returns the
    // slot; repeating it is harmless because release then finds nothing to do.
    if (finished_) {
      release(true);
      return size_t{0};
    }
    if (!st_) return errors::Error::New("brotli: reader closed");
    // This 0 does not mean the end of the stream, so callers need a buffer of at least one byte to
    // tell the two apart.
    if (n == 0) return size_t{0};
    size_t avail_out = n;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    auto r = BrotliDecoderDecompressStream(st_, &avail_in_, &next_in_, &avail_out, &next_out, nullptr);
    size_t produced = n - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in_ != 0) return errors::Error::New("brotli: data after the end of the stream");
        finished_ = true;
        if (produced == 0) {
          release(true);
          return size_t{0};
        }
        return produced;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return produced;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The whole input was given at the start, so wanting more means it is truncated. Bytes
        // already decoded are delivered first, and the next Read reports the error.
        if (produced > 0) return produced;
        return errors::Error::New("brotli: unexpected end of stream");
      default:
        return errors::Error::New(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st_)));
    }
  }

 private:
  // With to_pool false the slot stays in slot_ and is freed with the reader, as happens when
  // reading stops early or fails.
  void release(bool to_pool) {
    if (st_) {
      BrotliDecoderDestroyInstance(st_);
      st_ = nullptr;
    }
    if (slot_ && to_pool) readers().Put(std::move(slot_));
  }

  std::unique_ptr<DecSlot> slot_;
  BrotliDecoderState* st_;
  const uint8_t* next_in_;
  size_t avail_in_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<Writer> Compressor::Compress(std::string* dst) const {
  return std::make_unique<writerImpl>(writers().Get(), dst);
}

errors::Result<std::unique_ptr<Reader>> Compressor::Decompress(std::string_view src) const {
  auto slot = readers().Get();
  BrotliDecoderState* st = BrotliDecoderCreateInstance(&Arena::Alloc, &Arena::Free, &slot->arena);
  if (!st) {
    readers().Put(std::move(slot));
    return errors::Error::New("brotli: cannot create a decoder");
  }
  return std::unique_ptr<Reader>(std::make_unique<readerImpl>(std::move(slot), st, src));
}

errors::Error Compressor::CompressMessage(std::string_view in, std::string& out) const {
  auto w = Compress(&out);
  if (auto err = w->Write(in)) return err;
  return w->Close();
}

errors::Error Compressor::DecompressMessage(std::string_view in, size_t limit, std::string& out) const {
  auto r = Decompress(in);
  if (!r) return r.error();
  // Existing content of out is kept; on failure out is cut back to this length.
  size_t base = out.size();
  for (;;) {
    size_t have = out.size() - base;
    if (have > limit) {
      out.resize(base);
      return errors::Error::WithPayload("brotli: message larger than the limit", rpc::DecompressLimitExceeded{});
    }
    // Asks for at most one byte beyond the limit, which is enough to detect an oversized message.
    // With limit 100 and 10 input bytes the first chunk is 101. If exactly 100 bytes arrive, the
    // next chunk is 1, and its Read must return 0 for success.
    size_t chunk = std::min<size_t>(std::max<size_t>(in.size() * 4, 16 * 1024), limit + 1 - have);
    out.resize(base + have + chunk);
    auto n = (*r)->Read(out.data() + base + have, chunk);
    if (!n) {
      out.resize(base);
      return n.error();
    }
    out.resize(base + have + *n);
    if (*n == 0) return {};
  }
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { rpc::RegisterCompressor(std::make_shared<Compressor>()); });
}

}  // namespace brotli
