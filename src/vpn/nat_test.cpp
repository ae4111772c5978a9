/*
 * These tests drive a NatTable with hand-built TCP segments and a clock that moves only when a
 * test adds to it. The fixture's send() builds a segment, classifies it and hands it to Translate,
 * which rewrites the bytes in place or fills a reset; the tests then read the result back through
 * packet views. Most cases begin with open(), which plays the application's SYN and the listener's
 * SYN-ACK, and go on with Accept, FIN, RST or RelayClosed before Expire is called at chosen times.
 * Table and clock are shared state of the fixture, so the order of sends and time steps within a
 * test matters.
 */
#include "vpn/nat.h"

#include <gtest/gtest.h>

#include "vpn/testing/packets.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using packet::kAck;
using packet::kFin;
using packet::kPsh;
using packet::kRst;
using packet::kSyn;
using vpn::testing::Ip;

const uint32_t A = Ip("100.80.0.100");
const uint32_t B = Ip("100.80.0.101");
const uint16_t P = 4321;
const uint32_t S = A;  // applications on this machine send from the adapter's address
const uint32_t D = Ip("100.80.0.10");
const uint32_t D2 = Ip("10.1.2.3");

// One segment after Translate has seen it. The views returned below point into these vectors, so
// they are valid only while the Segment lives; send(...).View().Src().port works because the
// temporary lasts to the end of the full expression.
struct Segment {
  std::vector<uint8_t> bytes;
  NatVerdict verdict;
  std::vector<uint8_t> reset;

  packet::TcpPacket View() {
    auto cl = packet::Classify({bytes.data(), bytes.size()});
    return *cl.tcp;
  }
  // Only meaningful after a kReset verdict. With any other verdict `reset` stays empty, nothing is
  // classified as TCP, and there is no view to dereference.
  packet::TcpPacket ResetView() {
    auto cl = packet::Classify({reset.data(), reset.size()});
    return *cl.tcp;
  }
};

// The members are public because the case tables call them from lambdas through a NatTest
// reference, which protected access from a derived test class would not allow.
class NatTest : public ::testing::Test {
 public:
  // Tests that need a small port range or table start from this configuration, change one or two
  // fields and replace `table`.
  NatConfig config() {
    NatConfig c;
    c.local = A;
    c.listenPort = P;
    c.spare = B;
    return c;
  }

  // Some tests call this again inside a loop to begin each case with an empty table. `now` is not
  // reset by it and simply runs on.
  void SetUp() override { table = std::make_unique<NatTable>(config()); }

  // Translates one segment at the current time and returns the rewritten bytes with the verdict.
  // The payload is `payload` bytes of 'x', so its size alone matters to the sequence numbers.
  Segment send(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint8_t flags, uint32_t seq = 1000,
               uint32_t ack = 0, size_t payload = 0) {
    Segment s;
    s.bytes = vpn::testing::TcpPacket({src, dst, sport, dport, flags, seq, ack, std::vector<uint8_t>(payload, 'x')});
    auto cl = packet::Classify({s.bytes.data(), s.bytes.size()});
    EXPECT_EQ(cl.kind, packet::Kind::kTcp);
    // A reset is a 40-byte packet, so 64 bytes leave room; the buffer is cut to resetLength
    // afterwards so that the checksum helpers see no trailing bytes.
    std::vector<uint8_t> rst(64);
    s.verdict = table->Translate(*cl.tcp, now, rst);
    if (s.verdict.action == NatVerdict::kReset) {
      rst.resize(s.verdict.resetLength);
      s.reset = rst;
    }
    if (s.verdict.action == NatVerdict::kForward) {
      // Both stored checksums are compared with reference values for each forwarded packet, so
      // every test that forwards something also covers the incremental updates.
      EXPECT_EQ(vpn::testing::StoredIpChecksum(s.bytes), vpn::testing::ReferenceIpChecksum(s.bytes));
      EXPECT_EQ(vpn::testing::StoredTransportChecksum(s.bytes), vpn::testing::ReferenceTransportChecksum(s.bytes));
    }
    return s;
  }

  // Opens a connection S:sport -> dst:dport up to the listener's accept;
  // returns its NAT port.
  uint16_t open(uint16_t sport, uint32_t dst = D, uint16_t dport = 80, uint32_t isn = 1000) {
    auto syn = send(S, sport, dst, dport, kSyn, isn);
    EXPECT_EQ(syn.verdict.action, NatVerdict::kForward);
    auto p = syn.View();
    EXPECT_EQ(p.Src().addr, B);
    EXPECT_EQ(p.Dst(), (packet::Endpoint{A, P}));
    uint16_t n = p.Src().port;
    // With the default isn of 1000 the application's next sequence number is 1001, and the
    // listener's is 9001 after its SYN at 9000. The FIN and RST segments in the tests below use
    // these numbers.
    auto synAck = send(A, P, B, n, kSyn | kAck, 9000, isn + 1);
    EXPECT_EQ(synAck.verdict.action, NatVerdict::kForward);
    return n;
  }

  TimePoint now = TimePoint{} + 1000h;
  std::unique_ptr<NatTable> table;
};

TEST_F(NatTest, SynOpensAnEntryAndRepliesGoBackToTheApplication) {
  auto syn = send(S, 40000, D, 80, kSyn, 1000);
  ASSERT_EQ(syn.verdict.action, NatVerdict::kForward);
  auto p = syn.View();
  uint16_t n = p.Src().port;
  EXPECT_GE(n, 10000);
  EXPECT_EQ(p.Src().addr, B);
  EXPECT_EQ(p.Dst(), (packet::Endpoint{A, P}));
  // PortOf takes the flow as the application sees it, source first and then the real destination,
  // not the rewritten addresses.
  EXPECT_EQ(table->PortOf({{S, 40000}, {D, 80}}), n);

  // The listener answers the address it saw, B:n. Translation must turn that into D:80 -> S:40000
  // so that the application sees a reply from the peer it dialled, with sequence and ACK numbers
  // untouched.
  auto synAck = send(A, P, B, n, kSyn | kAck, 9000, 1001);
  ASSERT_EQ(synAck.verdict.action, NatVerdict::kForward);
  auto r = synAck.View();
  EXPECT_EQ(r.Src(), (packet::Endpoint{D, 80}));
  EXPECT_EQ(r.Dst(), (packet::Endpoint{S, 40000}));
  EXPECT_EQ(r.tcp.Seq(), 9000u);
  EXPECT_EQ(r.tcp.AckNum(), 1001u);

  // Data both ways keeps the mapping.
  auto data = send(S, 40000, D, 80, kAck | kPsh, 1001, 9001, 100);
  ASSERT_EQ(data.verdict.action, NatVerdict::kForward);
  EXPECT_EQ(data.View().Src().port, n);
  EXPECT_EQ(data.View().tcp.PayloadLength(), 100u);

  auto accepted = table->Accept(B, n, now);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->key, (FlowKey{{S, 40000}, {D, 80}}));
  EXPECT_EQ(table->Size(), 1u);
}

// A flow is told apart by all of source, source port, destination and destination port. The
// repeated SYN has the same four values and the same sequence number, so it adds no entry: five
// SYNs leave four entries.
TEST_F(NatTest, RetransmittedSynKeepsItsPortAndEachFlowGetsTheNextOne) {
  auto first = send(S, 40000, D, 80, kSyn, 1000).View().Src().port;
  EXPECT_EQ(send(S, 40000, D, 80, kSyn, 1000).View().Src().port, first);
  // Round robin: the next flows take the next ports.
  EXPECT_EQ(send(S, 40001, D, 80, kSyn, 5).View().Src().port, first + 1);
  EXPECT_EQ(send(S, 40000, D2, 80, kSyn, 5).View().Src().port, first + 2);
  EXPECT_EQ(send(S, 40000, D, 81, kSyn, 5).View().Src().port, first + 3);
  EXPECT_EQ(table->Size(), 4u);
}

TEST_F(NatTest, RepliesAreToldApartOnlyBySourceAPortPAndDestinationB) {
  uint16_t n = open(40000);
  struct Case {
    const char* name;
    uint32_t src;
    uint16_t sport;
    uint32_t dst;
    NatVerdict::Action want;
  };
  const Case cases[] = {
      {"reply", A, P, B, NatVerdict::kForward},
      // From A but another port: an application's own segment towards B,
      // which is no destination: refused.
      {"other source port", A, static_cast<uint16_t>(P + 1), B, NatVerdict::kReset},
      // From A:P to another destination: not a reply, and without an entry
      // a non-SYN segment is answered with RST.
      {"other destination", A, P, D, NatVerdict::kReset},
      {"other source", D, P, B, NatVerdict::kReset},
  };
  for (const auto& c : cases) {
    // A bare ACK is used so that no case can open a mapping of its own; the verdict then depends
    // on the addresses and the source port alone.
    auto s = send(c.src, c.sport, c.dst, n, kAck, 5, 6);
    EXPECT_EQ(s.verdict.action, c.want) << c.name;
  }
  // A reply to a port without an entry is dropped, never answered.
  EXPECT_EQ(send(A, P, B, static_cast<uint16_t>(n + 100), kAck, 5, 6).verdict.action, NatVerdict::kDrop);
}

TEST_F(NatTest, ADestinationThatIsBIsAFlowOfItsOwnButRefused) {
  // B is reserved: a SYN to it would look like our own translated traffic.
  auto s = send(S, 40000, B, 80, kSyn, 1);
  // A SYN has no ACK number to borrow, so its reset carries RST and ACK together. No entry may
  // remain after the refusal.
  EXPECT_EQ(s.verdict.action, NatVerdict::kReset);
  auto r = s.ResetView();
  EXPECT_EQ(r.tcp.Flags(), kRst | kAck);
  EXPECT_EQ(table->Size(), 0u);
}

TEST_F(NatTest, NonSynWithoutEntryIsAnsweredWithRstAndRstIsNeverAnswered) {
  auto s = send(S, 40000, D, 80, kAck, 1000, 777, 10);
  ASSERT_EQ(s.verdict.action, NatVerdict::kReset);
  auto r = s.ResetView();
  EXPECT_EQ(r.Src(), (packet::Endpoint{D, 80}));
  EXPECT_EQ(r.Dst(), (packet::Endpoint{S, 40000}));
  EXPECT_EQ(r.tcp.Flags(), kRst);
  // The segment carried ACK number 777, which becomes the reset's sequence number, so the reset
  // needs no ACK flag.
  EXPECT_EQ(r.tcp.Seq(), 777u);
  EXPECT_EQ(vpn::testing::StoredTransportChecksum(s.reset), vpn::testing::ReferenceTransportChecksum(s.reset));

  EXPECT_EQ(send(S, 40000, D, 80, kRst, 1000).verdict.action, NatVerdict::kDrop);
  EXPECT_EQ(send(S, 40000, D, 80, kFin | kAck, 1000, 5).verdict.action, NatVerdict::kReset);
  EXPECT_EQ(table->Size(), 0u);
  // The bare ACK and the FIN were answered; the RST in between was dropped and must not be
  // counted.
  EXPECT_EQ(table->Stats().resets, 2u);
}

// The first case differs from the open connection by its sequence number, 5555 against 1000. The
// others repeat 1000, which alone would pass for a retransmission, so there it is the FIN or RST
// seen before that makes the SYN a new connection.
TEST_F(NatTest, SynWithAnotherIsnOrAfterFinOrRstStartsANewMapping) {
  struct Case {
    const char* name;
    std::function<void(NatTest&, uint16_t)> before;
    uint32_t isn;
  };
  const Case cases[] = {
      {"another isn", [](NatTest&, uint16_t) {}, 5555},
      {"after app fin", [](NatTest& t, uint16_t) { t.send(S, 40000, D, 80, kFin | kAck, 1001, 9001); }, 1000},
      {"after listener fin", [](NatTest& t, uint16_t n) { t.send(A, P, B, n, kFin | kAck, 9001, 1001); }, 1000},
      {"after app rst", [](NatTest& t, uint16_t) { t.send(S, 40000, D, 80, kRst, 1001); }, 1000},
      {"after listener rst", [](NatTest& t, uint16_t n) { t.send(A, P, B, n, kRst, 9001); }, 1000},
  };
  for (const auto& c : cases) {
    SetUp();
    uint16_t old = open(40000);
    // Accepting gives the old entry a relay, without which the later check for one abort would
    // have nothing to find.
    ASSERT_TRUE(table->Accept(B, old, now)) << c.name;
    c.before(*this, old);
    auto syn = send(S, 40000, D, 80, kSyn, c.isn);
    ASSERT_EQ(syn.verdict.action, NatVerdict::kForward) << c.name;
    uint16_t fresh = syn.View().Src().port;
    EXPECT_NE(fresh, old) << c.name;
    // The replaced connection's relay is aborted, and its late replies are
    // dropped rather than sent to the new connection.
    ASSERT_EQ(syn.verdict.aborts.size(), 1u) << c.name;
    EXPECT_EQ(send(A, P, B, old, kAck, 9001, 1001).verdict.action, NatVerdict::kDrop) << c.name;
    EXPECT_EQ(send(A, P, B, fresh, kSyn | kAck, 1, c.isn + 1).verdict.action, NatVerdict::kForward) << c.name;
    EXPECT_EQ(table->PortOf({{S, 40000}, {D, 80}}), fresh) << c.name;
  }
}

// The failed attempts come first on purpose of the check that follows: a wrong address or port
// must not use up the entry, which is still there for the right caller.
TEST_F(NatTest, AcceptTakesOnlyBWithAKnownPortAndOnlyOnce) {
  uint16_t n = open(40000);
  EXPECT_FALSE(table->Accept(A, n, now));
  EXPECT_FALSE(table->Accept(D, n, now));
  EXPECT_FALSE(table->Accept(B, static_cast<uint16_t>(n + 1), now));
  auto first = table->Accept(B, n, now);
  ASSERT_TRUE(first);
  EXPECT_FALSE(table->Accept(B, n, now));
}

TEST_F(NatTest, EntriesLiveAsLongAsTheirRelay) {
  uint16_t n = open(40000);
  auto accepted = table->Accept(B, n, now);
  // An accepted entry has no idle limit, so a silent day changes nothing. The countdown begins at
  // RelayClosed: the entry is still there after 89 s and gone after 91 s, no FIN or RST having
  // been seen.
  now += 24h;
  EXPECT_TRUE(table->Expire(now).empty());
  EXPECT_EQ(table->Size(), 1u);
  table->RelayClosed(accepted->id, now);
  now += 89s;
  table->Expire(now);
  EXPECT_EQ(table->Size(), 1u);
  now += 2s;
  table->Expire(now);
  EXPECT_EQ(table->Size(), 0u);
}

// Each case is checked at two times measured from the closing events: still present at `alive`,
// and gone one second after `gone`. For FINs both ways that means present at 3 s and removed by 6
// s. A `gone` of 1000h stands for an entry that stays, and skips the removal checks.
TEST_F(NatTest, LifetimesAfterFinRstAndAnUnansweredSyn) {
  struct Case {
    const char* name;
    std::function<void(NatTest&, uint16_t)> events;
    std::chrono::seconds alive, gone;
  };
  const Case cases[] = {
      {"fin both ways",
       [](NatTest& t, uint16_t n) {
         t.send(S, 40000, D, 80, kFin | kAck, 1001, 9001);
         t.send(A, P, B, n, kFin | kAck, 9001, 1002);
       },
       3s, 5s},
      {"fin one way only: the relay decides",
       [](NatTest& t, uint16_t) { t.send(S, 40000, D, 80, kFin | kAck, 1001, 9001); }, 1000h, 1000h},
      {"rst from the app", [](NatTest& t, uint16_t) { t.send(S, 40000, D, 80, kRst, 1001); }, 1s, 3s},
      {"rst from the listener", [](NatTest& t, uint16_t n) { t.send(A, P, B, n, kRst, 9001); }, 1s, 3s},
  };
  for (const auto& c : cases) {
    SetUp();
    uint16_t n = open(40000);
    auto acc = table->Accept(B, n, now);
    ASSERT_TRUE(acc) << c.name;
    TimePoint start = now;
    c.events(*this, n);
    // Times are set from `start` rather than added up, so both checks count from the same moment.
    now = start + c.alive;
    table->Expire(now);
    EXPECT_EQ(table->Size(), 1u) << c.name;
    now = start + c.gone + 1s;
    auto aborts = table->Expire(now);
    if (c.gone < 1000h) {
      EXPECT_EQ(table->Size(), 0u) << c.name;
      // The relay had not reported its end: it is aborted.
      EXPECT_EQ(aborts, std::vector<uint64_t>{acc->id}) << c.name;
    }
  }

  // Here the listener never answers. The entry is present at 29 s and gone at 31 s, and Expire
  // returns no ids because no relay was ever accepted.
  SetUp();
  send(S, 40000, D, 80, kSyn, 1);
  now += 29s;
  table->Expire(now);
  EXPECT_EQ(table->Size(), 1u);
  now += 2s;
  EXPECT_TRUE(table->Expire(now).empty());
  EXPECT_EQ(table->Size(), 0u);
  // Gone: the application's next segment is answered with RST.
  EXPECT_EQ(send(S, 40000, D, 80, kAck, 2, 3).verdict.action, NatVerdict::kReset);
}

TEST_F(NatTest, PortsCoolDownBeforeReuse) {
  // The range includes both ends, so 20000 to 20002 gives three ports.
  auto c = config();
  c.firstPort = 20000;
  c.lastPort = 20002;
  table = std::make_unique<NatTable>(c);
  // Three ports: three flows, the fourth finds none.
  uint16_t p0 = open(1), p1 = open(2), p2 = open(3);
  EXPECT_EQ(std::vector<uint16_t>({p0, p1, p2}), std::vector<uint16_t>({20000, 20001, 20002}));
  EXPECT_EQ(send(S, 4, D, 80, kSyn, 1).verdict.action, NatVerdict::kDrop);
  EXPECT_EQ(table->Stats().portsExhausted, 1u);

  // The first flow's listener side closes first (its socket waits in
  // TIME_WAIT); the entry goes 4 s after the last FIN (here at the sweep 5 s
  // later) and its port cools down for 60 s from then.
  send(A, P, B, p0, kFin | kAck, 9001, 1001);
  send(S, 1, D, 80, kFin | kAck, 1001, 9002);
  now += 5s;
  table->Expire(now);
  EXPECT_EQ(table->Size(), 2u);
  EXPECT_EQ(send(S, 4, D, 80, kSyn, 1).verdict.action, NatVerdict::kDrop);
  // This is 59 s after the sweep and 64 s after the FINs, and the port is still refused; one
  // second later it is handed out again. Counting from the FINs instead would have freed it too
  // early for this check.
  now += 59s;
  EXPECT_EQ(send(S, 4, D, 80, kSyn, 1).verdict.action, NatVerdict::kDrop);
  now += 1s;
  auto s = send(S, 4, D, 80, kSyn, 1);
  ASSERT_EQ(s.verdict.action, NatVerdict::kForward);
  EXPECT_EQ(s.View().Src().port, 20000);
  EXPECT_EQ(table->Stats().quickReuse, 0u);
}

// What decides is whether the listener's socket can be left in TIME_WAIT for its connection to
// B:n. It is not after a RST, nor when the application closes first and the listener's FIN
// acknowledges that FIN. In the other cases the port has to wait.
TEST_F(NatTest, PortsLeftWithoutTimeWaitComeBackAtOnce) {
  struct Case {
    const char* name;
    std::function<void(NatTest&, uint16_t)> close;
    bool quick;
  };
  const Case cases[] = {
      {"rst from the app", [](NatTest& t, uint16_t) { t.send(S, 1, D, 80, kRst, 1001); }, true},
      {"rst from the listener", [](NatTest& t, uint16_t n) { t.send(A, P, B, n, kRst | kAck, 9001, 1001); }, true},
      {"app closes first, listener answers its fin",
       [](NatTest& t, uint16_t n) {
         t.send(S, 1, D, 80, kFin | kAck, 1001, 9001, 10);  // FIN after 10 bytes: acked by 1012
         t.send(A, P, B, n, kFin | kAck, 9001, 1012);
       },
       true},
      {"both close at once: the listener's fin did not take the app's",
       [](NatTest& t, uint16_t n) {
         t.send(S, 1, D, 80, kFin | kAck, 1001, 9001);
         // The application's FIN at 1001 would be acknowledged by 1002. This FIN still
         // acknowledges 1001, so it was sent without having seen the other one.
         t.send(A, P, B, n, kFin | kAck, 9001, 1001);
       },
       false},
      {"listener closes first", [](NatTest& t, uint16_t n) {
         t.send(A, P, B, n, kFin | kAck, 9001, 1001);
         t.send(S, 1, D, 80, kFin | kAck, 1001, 9002);
       },
       false},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.firstPort = 20000;
    cfg.lastPort = 20000;  // one port
    table = std::make_unique<NatTable>(cfg);
    uint16_t n = open(1);
    ASSERT_EQ(n, 20000) << c.name;
    c.close(*this, n);
    // Ten seconds are enough for the entry to end after its FINs or RST but well short of the 60 s
    // cool-down, so with a single port the next SYN passes only if that port was returned at once.
    now += 10s;
    table->Expire(now);
    ASSERT_EQ(table->Size(), 0u) << c.name;
    auto next = send(S, 2, D, 80, kSyn, 1);
    EXPECT_EQ(next.verdict.action == NatVerdict::kForward, c.quick) << c.name;
    EXPECT_EQ(table->Stats().quickReuse, c.quick ? 1u : 0u) << c.name;
  }
}

TEST_F(NatTest, TheTableIsBoundedUnderASynFlood) {
  auto c = config();
  c.maxEntries = 100;
  table = std::make_unique<NatTable>(c);
  // Each SYN has its own source port, so all 1000 are separate flows: 100 are stored and 900
  // refused.
  for (uint32_t i = 0; i < 1000; ++i) send(Ip("100.80.0.100"), static_cast<uint16_t>(1000 + i), D, 80, kSyn, i);
  EXPECT_EQ(table->Size(), 100u);
  EXPECT_EQ(table->Stats().tableFull, 900u);
  // Unanswered SYNs go after 30 s and make room.
  now += 31s;
  // Expire is not called here. The SYN itself has to clear the ended entries, all 100 of them,
  // which is why one entry remains.
  EXPECT_EQ(send(S, 50000, D, 80, kSyn, 1).verdict.action, NatVerdict::kForward);
  EXPECT_EQ(table->Size(), 1u);
}

// A SYN flood on a full table: each refused SYN looks at the soonest
// deadline only, never at every entry; and once the deadlines come, only
// the entries that ended are visited.
TEST_F(NatTest, AFullTableCostsNoWalkPerSyn) {
  auto c = config();
  c.maxEntries = 1000;
  table = std::make_unique<NatTable>(c);
  for (uint32_t i = 0; i < 1000; ++i) send(S, static_cast<uint16_t>(1000 + i), D, 80, kSyn, i);
  ASSERT_EQ(table->Size(), 1000u);
  // Half of them reach the listener, whose relays keep them.
  for (uint32_t i = 0; i < 500; ++i) {
    // The verdicts of the flood were discarded, so the NAT port is looked up by flow.
    auto n = table->PortOf({{S, static_cast<uint16_t>(1000 + i)}, {D, 80}});
    ASSERT_TRUE(n);
    ASSERT_TRUE(table->Accept(B, *n, now));
  }
  const uint64_t before = table->Stats().expiryChecks;
  // Going to D2 makes each of these a new flow, so none can be taken for a retransmission of a
  // stored SYN.
  for (uint32_t i = 0; i < 5000; ++i) send(S, static_cast<uint16_t>(10000 + i), D2, 80, kSyn, i);
  EXPECT_EQ(table->Stats().tableFull, 5000u);
  EXPECT_EQ(table->Stats().expiryChecks - before, 5000u);

  // The unanswered 500 end at 30 s: one sweep visits them and one more.
  now += 31s;
  const uint64_t sweep = table->Stats().expiryChecks;
  EXPECT_TRUE(table->Expire(now).empty());
  EXPECT_EQ(table->Stats().expiryChecks - sweep, 501u);
  EXPECT_EQ(table->Size(), 500u);
}

// A relay may report its end after the table has already dropped its entry and returned its id for
// aborting. The late report must neither fail nor bring the entry back.
TEST_F(NatTest, RelayClosedOfAnUnknownOrEndedEntryIsHarmless) {
  table->RelayClosed(12345, now);
  uint16_t n = open(40000);
  auto acc = table->Accept(B, n, now);
  send(S, 40000, D, 80, kRst, 1001);
  now += 3s;
  EXPECT_EQ(table->Expire(now), std::vector<uint64_t>{acc->id});
  table->RelayClosed(acc->id, now);
  EXPECT_EQ(table->Size(), 0u);
}

}  // namespace
}  // namespace vpn
