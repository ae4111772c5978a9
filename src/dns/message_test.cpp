/*
 * Checks request parsing and the answer rules together by passing whole datagrams through
 * HandleRequest and comparing verdicts and reply bytes. Small builders produce the wire form of
 * requests and of expected replies, and FakeRouter stands behind the lookup, recording what it was
 * asked. Most tests keep one Request and one reply buffer across several calls, so state left over
 * from an earlier datagram would show up as a mismatch. The last test replaces chosen inputs with
 * random ones and checks general properties instead of exact bytes.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dns/handler.h"

namespace dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 12 header bytes with each 16-bit value high byte first. The counts are written as
// given, whether or not matching records follow, which lets a test announce a question that is not
// there.
Bytes header(uint16_t id, uint8_t flags1, uint8_t flags2, uint16_t qd, uint16_t an = 0, uint16_t ns = 0,
             uint16_t ar = 0) {
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          flags1,
          flags2,
          static_cast<uint8_t>(qd >> 8),
          static_cast<uint8_t>(qd),
          static_cast<uint8_t>(an >> 8),
          static_cast<uint8_t>(an),
          static_cast<uint8_t>(ns >> 8),
          static_cast<uint8_t>(ns),
          static_cast<uint8_t>(ar >> 8),
          static_cast<uint8_t>(ar)};
}

// Wire form of a dotted name; each label taken verbatim.
Bytes wireName(const std::vector<std::string>& labels) {
  // The length goes into a single byte without a check, so callers keep labels to at most 63
  // bytes; a longer one would set the top bits that mark a pointer or another label type. An empty
  // list yields just the root byte.
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// One question of class IN. The default flags1 of 0x01 sets recursion-desired with opcode 0, a
// standard query.
Bytes query(uint16_t id, const std::vector<std::string>& labels, uint16_t qtype, uint8_t flags1 = 0x01,
            uint8_t flags2 = 0x00) {
  auto q = header(id, flags1, flags2, 1);
  auto n = wireName(labels);
  q.insert(q.end(), n.begin(), n.end());
  q.insert(q.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0x00, 0x01});
  return q;
}

// Names under "managed" are destinations with address 198.18.0.10; "v6only"
// is managed without an IPv4 address.
struct FakeRouter {
  // Names in the order they were looked up; an empty list proves that a request was settled
  // without asking.
  std::vector<std::string> asked;
  Lookup lookup() {
    // The lambda holds a pointer to this router, so the router must outlive the returned lookup.
    return [this](std::string_view name) {
      asked.emplace_back(name);
      NameInfo info;
      if (name == "app.managed" || name == "app") {
        info.managed = true;
        info.a = std::array<uint8_t, 4>{198, 18, 0, 10};
      } else if (name == "v6only.managed") {
        info.managed = true;
      }
      return info;
    };
  }
};

TEST(Message, AnswersManagedNamesFromTheRouter) {
  FakeRouter router;
  auto lookup = router.lookup();
  Request req;
  Bytes reply;

  // A: one answer, the question copied as received, ID/RD/CD kept, AA/RA clear.
  auto q = query(0xbeef, {"App", "managed"}, kTypeA, 0x01, 0x10);
  router.asked.clear();
  ASSERT_EQ(HandleRequest(q, lookup, req, reply), Verdict::kForward);  // letter case matters
  EXPECT_EQ(router.asked, (std::vector<std::string>{"App.managed"}));

  q = query(0xbeef, {"app", "managed"}, kTypeA, 0x01, 0x10);
  ASSERT_EQ(HandleRequest(q, lookup, req, reply), Verdict::kReply);
  // 0x81 is the response bit plus the copied recursion-desired bit, and 0x10 is the copied
  // checking-disabled bit.
  Bytes want = header(0xbeef, 0x81, 0x10, 1, 1);
  want.insert(want.end(), q.begin() + kHeaderSize, q.end());
  // The TTL bytes 00 01 51 80 are 65536 + 20736 + 128 = 86400, which is kManagedTtl.
  want.insert(want.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0x00, 0x01, 0x51, 0x80, 0, 4, 198, 18, 0, 10});
  EXPECT_EQ(reply, want);

  // Any other type of a managed name: NXDOMAIN without records.
  for (uint16_t t : {28, 15, 16, 65, 255}) {
    // Both flag bytes are 0 here, so the expected 0x80 also shows that recursion-desired is not
    // set unless the request had it.
    q = query(7, {"app", "managed"}, t, 0x00, 0x00);
    ASSERT_EQ(HandleRequest(q, lookup, req, reply), Verdict::kReply);
    want = header(7, 0x80, kRcodeNXDomain, 1);
    want.insert(want.end(), q.begin() + kHeaderSize, q.end());
    EXPECT_EQ(reply, want) << t;
  }
  // Managed without an IPv4 address: no A record either.
  q = query(8, {"v6only", "managed"}, kTypeA);
  ASSERT_EQ(HandleRequest(q, lookup, req, reply), Verdict::kReply);
  EXPECT_EQ(reply[3] & 0x0f, kRcodeNXDomain);
  // Byte 7 is the low byte of the answer count.
  EXPECT_EQ(reply[7], 0);
}

TEST(Message, NamesReachTheRouterTrimmedAndEscaped) {
  struct Case {
    // Already in wire form, so a case can hold bytes that a dotted string could not express.
    Bytes name;
    std::string text;    // req.name
    std::string lookup;  // what the router is asked
  };
  const std::vector<Case> cases = {
      {wireName({"www", "Example"}), "www.Example.", "www.Example"},
      {wireName({}), ".", ""},
      {wireName({"a.b", "c"}), "a\\.b.c.", "a\\.b.c"},  // one label holding a dot
      {wireName({"back\\slash"}), "back\\\\slash.", "back\\\\slash"},
      {wireName({std::string("sp ace\x01\xff", 8)}), "sp\\032ace\\001\\255.", "sp\\032ace\\001\\255"},
      {wireName({"app."}), "app\\..", "app\\"},  // trailing escaped dot: never a managed name
  };
  for (const auto& c : cases) {
    FakeRouter router;
    auto lookup = router.lookup();
    Request req;
    Bytes reply;
    // The request is assembled by hand because query takes labels, while the cases carry finished
    // wire names.
    auto q = header(1, 0x01, 0, 1);
    q.insert(q.end(), c.name.begin(), c.name.end());
    q.insert(q.end(), {0, 1, 0, 1});
    ASSERT_EQ(HandleRequest(q, lookup, req, reply), Verdict::kForward) << c.text;
    EXPECT_EQ(req.name, c.text);
    EXPECT_EQ(router.asked, (std::vector<std::string>{c.lookup}));
    // The fallback reply: the prepared SERVFAIL with the question as asked.
    EXPECT_EQ(reply.size(), q.size());
    EXPECT_EQ(reply[3] & 0x0f, kRcodeServFail);
  }
}

TEST(Message, ReplyPreparationRules) {
  FakeRouter router;
  auto lookup = router.lookup();
  Request req;
  Bytes reply;

  // Not a standard query (STATUS, opcode 2): empty NOERROR, opcode kept,
  // RD and CD not copied, first question kept, router not asked.
  auto q = query(0x1234, {"app", "managed"}, kTypeA, 0x10 | 0x01, 0x10);
  ASSERT_EQ(HandleRequest(q, lookup, req, reply), Verdict::kReply);
  Bytes want = header(0x1234, 0x80 | 0x10, 0, 1);
  want.insert(want.end(), q.begin() + kHeaderSize, q.end());
  EXPECT_EQ(reply, want);
  EXPECT_TRUE(router.asked.empty());

  // No question: header only.
  q = header(0x4321, 0x01, 0x10, 0);
  ASSERT_EQ(HandleRequest(q, lookup, req, reply), Verdict::kReply);
  EXPECT_EQ(reply, header(0x4321, 0x81, 0x10, 0));

  // Two questions: only the first is answered and copied.
  q = query(9, {"app"}, kTypeA);
  // Raises the question count to 2 by its low byte, to match the second question appended below.
  q[5] = 2;
  auto second = wireName({"other"});
  q.insert(q.end(), second.begin(), second.end());
  q.insert(q.end(), {0, 1, 0, 1});
  ASSERT_EQ(HandleRequest(q, lookup, req, reply), Verdict::kReply);
  EXPECT_EQ(reply[5], 1);
  EXPECT_EQ(reply[7], 1);
  // The question takes 9 bytes: 1 + 3 for the label, 1 for the root, 4 for type and class. The A
  // record takes 16: 2 for the owner pointer, 2 for type, 2 for class, 4 for TTL, 2 for length, 4
  // for the address.
  EXPECT_EQ(reply.size(), kHeaderSize + 9 + 16);
}

TEST(Message, JunkIsDroppedOrRefusedWithoutGrowing) {
  FakeRouter router;
  auto lookup = router.lookup();
  Request req;
  Bytes reply;

  struct Case {
    std::string what;
    Bytes datagram;
    Verdict verdict;
  };
  // Announces one question and appends the bytes as they are, so each case decides where reading
  // the question breaks off.
  auto withQuestionBytes = [](Bytes tail) {
    auto q = header(0x5555, 0x01, 0, 1);
    q.insert(q.end(), tail.begin(), tail.end());
    return q;
  };
  Bytes longName;
  // Parsing already stops at the fourth label: with pos at 204 the length check gives 204 + 1 + 63
  // + 1 - 12 = 257, above 255.
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  longName.insert(longName.end(), {0, 1, 0, 1});
  std::vector<Case> cases = {
      {"empty", {}, Verdict::kDrop},
      {"one byte", {0x12}, Verdict::kDrop},
      {"eleven bytes", Bytes(11, 0), Verdict::kDrop},
      {"a response", query(1, {"app"}, kTypeA, 0x81), Verdict::kDrop},
      {"question count without question", header(1, 0x01, 0, 1), Verdict::kReply},
      {"label past the end", withQuestionBytes({5, 'a', 'b'}), Verdict::kReply},
      {"no type and class", withQuestionBytes({3, 'a', 'p', 'p', 0, 0, 1}), Verdict::kReply},
      {"pointer to itself", withQuestionBytes({0xc0, 0x0c, 0, 1, 0, 1}), Verdict::kReply},
      {"pointer into the header", withQuestionBytes({0xc0, 0x02, 0, 1, 0, 1}), Verdict::kReply},
      {"pointer loop after a label", withQuestionBytes({1, 'a', 0xc0, 0x0c, 0, 1, 0, 1}), Verdict::kReply},
      {"extended label type", withQuestionBytes({0x41, 0, 0, 1, 0, 1}), Verdict::kReply},
      {"name longer than 255", withQuestionBytes(longName), Verdict::kReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    router.asked.clear();
    ASSERT_EQ(HandleRequest(c.datagram, lookup, req, reply), c.verdict);
    // Neither dropped nor malformed datagrams may reach the router.
    EXPECT_TRUE(router.asked.empty());
    if (c.verdict != Verdict::kReply) continue;
    // FORMERR, header only, same ID and opcode.
    EXPECT_EQ(reply, header(MessageId(c.datagram), 0x80, kRcodeFormErr, 0));
    EXPECT_LE(reply.size(), c.datagram.size());
  }

  // A name of exactly 255 bytes in wire form is still a name.
  Bytes maxName;
  // Three labels of 1 + 63 bytes make 192, the last one adds 1 + 61, and the root byte brings the
  // total to 255.
  for (int i = 0; i < 3; ++i) {
    maxName.push_back(63);
    maxName.insert(maxName.end(), 63, 'b');
  }
  maxName.push_back(61);
  maxName.insert(maxName.end(), 61, 'c');
  maxName.push_back(0);
  ASSERT_EQ(maxName.size(), kMaxNameWire);
  maxName.insert(maxName.end(), {0, 1, 0, 1});
  EXPECT_EQ(HandleRequest(withQuestionBytes(maxName), lookup, req, reply), Verdict::kForward);
}

// Random and mutated datagrams: never a crash, never a reply larger than the
// datagram unless a managed name was answered.
TEST(Message, RandomDatagramsKeepTheInvariants) {
  FakeRouter router;
  auto lookup = router.lookup();
  Request req;
  Bytes reply;
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 gen(20240601);
  auto seed = query(0x1111, {"app", "managed"}, kTypeA);
  int answered = 0;
  for (int i = 0; i < 50000; ++i) {
    Bytes d;
    // Odd rounds use 0 to 79 random bytes, many of them too short or not a request. Even rounds
    // overwrite 1 to 4 bytes of a good query and cut 0 to 5 off its end, which stays close enough
    // to a valid request to reach the deeper branches.
    if (i % 2) {
      d.resize(gen() % 80);
      for (auto& b : d) b = static_cast<uint8_t>(gen());
    } else {
      d = seed;
      for (int k = gen() % 4; k >= 0; --k) d[gen() % d.size()] = static_cast<uint8_t>(gen());
      d.resize(d.size() - gen() % 6);
    }
    auto v = HandleRequest(d, lookup, req, reply);
    // A drop returns before reply is written, so reply still belongs to an earlier round and must
    // not be checked.
    if (v == Verdict::kDrop) continue;
    ASSERT_GE(reply.size(), kHeaderSize);
    EXPECT_EQ(reply[0], d[0]);
    EXPECT_EQ(reply[1], d[1]);
    EXPECT_TRUE(reply[2] & 0x80);
    bool managedAnswer = v == Verdict::kReply && reply.size() >= kHeaderSize && reply[7] == 1;
    if (managedAnswer) {
      ++answered;
      // req.question views d, which is still alive at this point.
      EXPECT_EQ(reply.size(), kHeaderSize + req.question.size() + 16);
    } else {
      EXPECT_LE(reply.size(), d.size());
    }
  }
  // Without at least one managed answer the size check for that branch would have passed without
  // ever running.
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace dns
