// Admission of accepted connections into the pending handshakes: numbering, the eviction
// of surplus unnamed handshakes (two per address, eight in all; of tied addresses, a
// silent handshake before one whose peer spoke), an evicted socket shut down at once,
// named entries that are never evicted, and the guard through which a connection task
// leaves the list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/server/admission.hpp"
#include "tests/core/server/server_fixture.hpp"

namespace mirevo::test {
namespace {

IpAddress host(std::uint8_t last) { return IpAddress::v4({192, 168, 1, last}); }

// What a connection task would see of its eviction signal right now.
enum class Signal { Waiting, Evicted, Released };

Signal signal_of(OneShotReceiver<Evicted>& receiver) {
    const auto got = receiver.poll();
    if (!got) return Signal::Waiting;
    return std::holds_alternative<Evicted>(*got) ? Signal::Evicted : Signal::Released;
}

class AdmissionTest : public ServerFixture {
protected:
    // Admits a connection from `from`; its receiver is kept under its number.
    std::uint64_t admit(const IpAddress& from) {
        Admission admission = admit_connection(*server_, from);
        const std::uint64_t number = admission.number;
        receivers_.emplace(number, std::move(admission.evict));
        return number;
    }

    // What note_pending_phone does once a hello names a phone of the registry.
    void name_entry(std::uint64_t number, std::string phone_id) {
        auto state = server_->state.lock();
        for (auto& entry : state->pending) {
            if (entry.number == number) entry.phone_id = std::move(phone_id);
        }
    }

    std::vector<std::uint64_t> pending_numbers() const {
        std::vector<std::uint64_t> numbers;
        for (const auto& entry : server_->state.lock()->pending) numbers.push_back(entry.number);
        return numbers;
    }

    std::vector<std::uint64_t> evicted() {
        std::vector<std::uint64_t> numbers;
        for (auto& [number, receiver] : receivers_) {
            if (signal_of(receiver) == Signal::Evicted) numbers.push_back(number);
        }
        return numbers;
    }

    std::map<std::uint64_t, OneShotReceiver<Evicted>> receivers_;
    std::vector<PendingConnectionGuard> guards_;
};

// The evicted connection's socket is shut down in the eviction itself: its peer sees the
// end at once, though no connection task ever ran. The others' peers see nothing yet.
TEST_F(AdmissionTest, AnEvictedSocketIsShutDownAtOnce) {
    struct Pair {
        int server = -1;  // what the entry keeps
        int peer = -1;    // the phone's end
    };
    std::array<Pair, 3> pairs;
    for (Pair& pair : pairs) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        pair = {ends[0], ends[1]};
    }
    std::vector<std::uint64_t> numbers;
    for (const Pair& pair : pairs) {
        Admission admission = admit_connection(*server_, host(7), pair.server);
        numbers.push_back(admission.number);
        receivers_.emplace(admission.number, std::move(admission.evict));
    }
    EXPECT_EQ(evicted(), std::vector<std::uint64_t>{numbers[0]});
    const struct {
        std::size_t pair;
        bool ended;
    } expected[] = {{0, true}, {1, false}, {2, false}};
    for (const auto& c : expected) {
        char byte = 0;
        const ssize_t got = ::recv(pairs[c.pair].peer, &byte, 1, MSG_DONTWAIT);
        if (c.ended) {
            EXPECT_EQ(got, 0) << "connection " << c.pair + 1 << " should have ended";
        } else {
            EXPECT_TRUE(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "connection " << c.pair + 1;
        }
    }
    for (const Pair& pair : pairs) {
        ::close(pair.server);
        ::close(pair.peer);
    }
}

struct Arrival {
    std::uint8_t from;
    bool named = false;  // the hello named a registered phone before the next arrival
    bool spoke = false;  // its peer's first bytes came before the next arrival
};

struct AdmissionCase {
    const char* name;
    std::vector<Arrival> arrivals;  // numbered 1, 2, ... in this order
    std::vector<std::uint64_t> evicted;
};

class AdmissionRule : public AdmissionTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionRule, EvictsTheOldestSurplusUnnamedHandshake) {
    const AdmissionCase& c = GetParam();
    std::vector<std::uint64_t> expected_pending;
    int phone = 0;
    for (const Arrival& arrival : c.arrivals) {
        const std::uint64_t number = admit(host(arrival.from));
        expected_pending.push_back(number);
        if (arrival.named) name_entry(number, make_phone(++phone).id);
        if (arrival.spoke) {
            // The connection task holds the guard and marks its entry when the peer speaks.
            note_spoke(guards_.emplace_back(server_, number));
        }
    }
    EXPECT_EQ(evicted(), c.evicted);
    std::erase_if(expected_pending, [&](std::uint64_t n) {
        return std::find(c.evicted.begin(), c.evicted.end(), n) != c.evicted.end();
    });
    // The rest stay, in their order.
    EXPECT_EQ(pending_numbers(), expected_pending);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdmissionRule,
    ::testing::Values(
        AdmissionCase{"TwoFromOneAddressStay", {{1}, {1}}, {}},
        AdmissionCase{"TheThirdFromOneAddressEvictsItsOldest", {{1}, {2}, {1}, {1}}, {1}},
        AdmissionCase{"EachFurtherOneEvictsTheNextOldest", {{1}, {1}, {1}, {1}, {1}}, {1, 2, 3}},
        AdmissionCase{"EightFromEightAddressesStay", {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}}, {}},
        AdmissionCase{"TheNinthInAllEvictsTheOldestOfAll",
                      {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}},
                      {1}},
        // 2, 2, 1, 1, 1, 1 unnamed: the oldest among the two addresses that hold two goes,
        // not the oldest of all.
        AdmissionCase{"TheNinthEvictsFromTheMostCrowdedAddress",
                      {{3}, {1}, {2}, {1}, {2}, {4}, {5}, {6}, {9}},
                      {2}},
        AdmissionCase{"OfTwoCrowdedAddressesTheOlderEntryGoes",
                      {{3}, {2}, {1}, {1}, {2}, {4}, {5}, {6}, {9}},
                      {2}},
        // A named entry is never evicted and does not count for its address.
        AdmissionCase{"ANamedEntryDoesNotCountForItsAddress", {{1, true}, {1}, {1}}, {}},
        AdmissionCase{"TheThirdUnnamedEvictsPastTheNamedOne", {{1, true}, {1}, {1}, {1}}, {2}},
        AdmissionCase{"NamedEntriesNeverEvictedFromOneAddress",
                      {{1, true}, {1, true}, {1, true}, {1, true}, {1}, {1}, {1}},
                      {5}},
        // Nor do named entries count towards the eight.
        AdmissionCase{"EightUnnamedBesideNamedOnesStay",
                      {{1, true}, {2, true}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}},
                      {}},
        AdmissionCase{"TheNinthUnnamedBesideNamedOnesEvictsTheOldestUnnamed",
                      {{1, true}, {2, true}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}},
                      {3}},
        // Of tied addresses, one whose handshake never spoke gives way before one whose
        // handshake did, however old that is; within an address, the silent one goes.
        AdmissionCase{"OfEightTiedTheOldestThatSpokeStays",
                      {{1, false, true}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}},
                      {2}},
        AdmissionCase{"OnlyTheSilentOnesGiveWay",
                      {{1, false, true}, {2, false, true}, {3}, {4, false, true}, {5}, {6}, {7}, {8}, {9}, {10}},
                      {3, 5}},
        AdmissionCase{"WhenAllSpokeTheOldestGoes",
                      {{1, false, true},
                       {2, false, true},
                       {3, false, true},
                       {4, false, true},
                       {5, false, true},
                       {6, false, true},
                       {7, false, true},
                       {8, false, true},
                       {9}},
                      {1}},
        AdmissionCase{"TheThirdFromAnAddressEvictsItsOldestSilentOne", {{1, false, true}, {1}, {1}}, {2}},
        AdmissionCase{"TheThirdFromAnAddressWhoseTwoSpokeEvictsTheOldest",
                      {{1, false, true}, {1, false, true}, {1}},
                      {1}},
        // The most crowded address still gives way first, though both its entries spoke.
        AdmissionCase{"TheMostCrowdedAddressGivesWayThoughItSpoke",
                      {{1, false, true}, {1, false, true}, {2}, {3}, {4}, {5}, {6}, {7}, {9}},
                      {1}},
        AdmissionCase{"OfTheMostCrowdedAddressItsSilentEntryGoes",
                      {{1, false, true}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {9}},
                      {2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Strangers on seven addresses whose connections came to nothing, and a phone on an
// address of its own: when all eight hold one handshake each and a ninth comes, a
// stranger's gives way, though the phone's is the oldest.
TEST_F(AdmissionTest, OfTiedAddressesTheOneWhoseConnectionsCameToNothingGivesWayFirst) {
    for (std::uint8_t from = 1; from <= 7; ++from) {
        PendingConnectionGuard earlier(server_, admit(host(from)));
        ASSERT_TRUE(remove_pending_connection(earlier));
        count_wasted_connection(*server_, host(from));
    }
    const std::uint64_t phone = admit(host(50));
    std::vector<std::uint64_t> again;
    for (std::uint8_t from = 1; from <= 7; ++from) again.push_back(admit(host(from)));
    (void)admit(host(8));
    EXPECT_EQ(evicted(), std::vector<std::uint64_t>{again.front()});
    const auto numbers = pending_numbers();
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), phone), numbers.end());
}

// A peer's first bytes waiting in its socket count as spoken, though no task has run to
// mark the entry: of eight tied addresses, the oldest (which sent its bytes) stays.
TEST_F(AdmissionTest, BytesWaitingInTheSocketCountAsSpoken) {
    std::vector<std::array<int, 2>> pairs(8);
    std::vector<std::uint64_t> numbers;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
        Admission admission = admit_connection(*server_, host(static_cast<std::uint8_t>(i + 1)), pairs[i][0]);
        numbers.push_back(admission.number);
        receivers_.emplace(admission.number, std::move(admission.evict));
    }
    ASSERT_EQ(::send(pairs[0][1], "\x16", 1, 0), 1);  // the first byte of a TLS hello
    (void)admit(host(9));
    EXPECT_EQ(evicted(), std::vector<std::uint64_t>{numbers[1]});
    for (const auto& pair : pairs) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

TEST_F(AdmissionTest, NumbersStartAtOneAndRiseWhateverIsEvicted) {
    std::vector<std::uint64_t> numbers;
    for (int i = 0; i < 5; ++i) numbers.push_back(admit(host(1)));
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(server_->state.lock()->connections, 5u);
}

TEST_F(AdmissionTest, IPv4AndIPv6AddressesAreCountedApart) {
    const IpAddress v6 = IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    admit(host(1));
    admit(v6);
    admit(host(1));
    admit(v6);
    EXPECT_TRUE(evicted().empty());
    admit(v6);
    EXPECT_EQ(evicted(), (std::vector<std::uint64_t>{2}));
}

TEST_F(AdmissionTest, AnEvictionWhoseTaskIsGoneIsDiscarded) {
    admit(host(1));
    admit(host(1));
    receivers_.erase(1);  // the connection task of 1 has let go of its receiver
    admit(host(1));
    EXPECT_EQ(pending_numbers(), (std::vector<std::uint64_t>{2, 3}));
}

struct GuardCase {
    const char* name;
    bool evicted_first;  // the run task evicts the entry before the task releases it
    bool explicit_release;
    bool result;
};

class GuardRelease : public AdmissionTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardRelease, RemovesItsEntryOnceAndRepeatsItsFirstAnswer) {
    const GuardCase& c = GetParam();
    const std::uint64_t first = admit(host(1));
    const std::uint64_t mine = admit(host(1));
    const std::uint64_t last = admit(host(2));
    if (c.evicted_first) {
        admit(host(1));  // evicts `first`, then `mine` is the oldest of the address
        admit(host(1));
    }
    {
        PendingConnectionGuard guard(server_, mine);
        EXPECT_TRUE(guard.armed());
        if (c.explicit_release) {
            EXPECT_EQ(remove_pending_connection(guard), c.result);
            EXPECT_FALSE(guard.armed());
            EXPECT_EQ(remove_pending_connection(guard), c.result);
        }
    }
    const auto pending = pending_numbers();
    EXPECT_EQ(std::find(pending.begin(), pending.end(), mine), pending.end());
    // Leaving the list is no eviction: the task sees its signal's sender gone.
    EXPECT_EQ(signal_of(receivers_.at(mine)), c.evicted_first ? Signal::Evicted : Signal::Released);
    if (!c.evicted_first) {
        EXPECT_EQ(pending, (std::vector<std::uint64_t>{first, last}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardRelease,
                         ::testing::Values(GuardCase{"StillAdmitted", false, true, true},
                                           GuardCase{"AlreadyEvicted", true, true, false},
                                           GuardCase{"ReleasedByItsDestructor", false, false, true},
                                           GuardCase{"EvictedThenDestroyed", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, AMovedGuardReleasesOnlyOnce) {
    const std::uint64_t number = admit(host(1));
    PendingConnectionGuard guard(server_, number);
    PendingConnectionGuard moved(std::move(guard));
    EXPECT_FALSE(guard.armed());
    EXPECT_TRUE(moved.armed());
    EXPECT_TRUE(remove_pending_connection(moved));
    EXPECT_TRUE(pending_numbers().empty());
}

}  // namespace
}  // namespace mirevo::test
