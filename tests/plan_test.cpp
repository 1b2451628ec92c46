/*
 * Checks how net::planFor turns limits on memory and descriptors into pool, connection and buffer
 * sizes. One test compares plans with a table of exact results. The other adds up what a plan lets
 * the server hold, over a range of memory sizes, and checks rules instead of numbers. A change to
 * the costs or the share therefore shows in the table even where the rules still hold.
 */
#include "net/plan.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using net::Plan;

// 64 bits wide because 4096 * mib is 2^32, too large for a 32-bit integer.
constexpr uint64_t mib = 1 << 20;

// Fields a row leaves out of lim or plan keep their defaults. In the table 16 descriptors are set
// aside: 1024 allow 1008 connections and 256 allow 240. With 16 MiB, memory alone allows 251, so
// 256 descriptors bring it down to 240, the smaller of the two.
struct Case {
    std::string_view name;
    net::Limits lim;
    Plan plan;
};

// Field order: pool, freeBytes, maxConns, sendBuffer, receiveBuffer,
// reservedReceiveBuffer.
const Case cases[] = {
    {"noBoxKeepsTheDefaults", {}, {}},
    {"noBoxDescriptorsCap", {.descriptors = 1024}, {.maxConns = 1008}},
    {"fewDescriptorsStillServeOne", {.descriptors = 5}, {.maxConns = 1}},
    {"eightMiB",
     {.memory = 8 * mib, .descriptors = 1 << 20},
     {.pool = net::minPool,
      .freeBytes = 4 << 10,
      .maxConns = 72,
      .sendBuffer = 4096,
      .receiveBuffer = 4096,
      .reservedReceiveBuffer = 64 << 10}},
    {"sixteenMiB",
     {.memory = 16 * mib, .descriptors = 1 << 20},
     {.pool = 2621440,
      .freeBytes = 4 << 10,
      .maxConns = 251,
      .sendBuffer = 4096,
      .receiveBuffer = 4096,
      .reservedReceiveBuffer = 64 << 10}},
    {"sixteenMiBWithFewDescriptors",
     {.memory = 16 * mib, .descriptors = 256},
     {.pool = 2621440,
      .freeBytes = 4 << 10,
      .maxConns = 240,
      .sendBuffer = 4096,
      .receiveBuffer = 4096,
      .reservedReceiveBuffer = 64 << 10}},
    {"sixtyFourMiB",
     {.memory = 64 * mib},
     {.pool = 12058624,
      .freeBytes = 4 << 10,
      .maxConns = 1293,
      .sendBuffer = 4096,
      .receiveBuffer = 4096,
      .reservedReceiveBuffer = 64 << 10}},
    {"aLargeBoxKeepsTheDefaultPool",
     {.memory = 1024 * mib},
     {.pool = 64 << 20,
      .freeBytes = 4 << 10,
      .maxConns = 27848,
      .sendBuffer = 4096,
      .receiveBuffer = 4096,
      .reservedReceiveBuffer = 64 << 10}},
    {"aTinyBoxStillAnswersABigHead",
     {.memory = 2 * mib},
     {.pool = net::minPool,
      .freeBytes = 4 << 10,
      .maxConns = net::minConns,
      .sendBuffer = 4096,
      .receiveBuffer = 4096,
      .reservedReceiveBuffer = 64 << 10}},
};

// Compared field by field so that a failure names the field. A field added to Plan goes unchecked
// until it gets a line here.
TEST(Plan, FitsTheBox) {
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Plan p = net::planFor(tc.lim);
        EXPECT_EQ(p.pool, tc.plan.pool);
        EXPECT_EQ(p.freeBytes, tc.plan.freeBytes);
        EXPECT_EQ(p.maxConns, tc.plan.maxConns);
        EXPECT_EQ(p.sendBuffer, tc.plan.sendBuffer);
        EXPECT_EQ(p.receiveBuffer, tc.plan.receiveBuffer);
        EXPECT_EQ(p.reservedReceiveBuffer, tc.plan.reservedReceiveBuffer);
    }
}

// From the smallest box promised up, everything the plan lets the server
// hold stays within the share, a big head can always have its reservation,
// and a larger box never gets less.
TEST(Plan, StaysWithinTheShareOfEveryBox) {
    const net::Costs c;
    Plan last;
    // Each box is an eighth larger than the last (8 MiB, 9 MiB, 10.125 MiB), which reaches 4 GiB
    // in about fifty steps and also tries sizes that are no round number.
    for (uint64_t limit = 8 * mib; limit <= 4096 * mib; limit += limit / 8) {
        SCOPED_TRACE(limit);
        Plan p = net::planFor({.memory = limit});
        uint64_t held = c.base + p.maxConns * net::connectionCost(c) + p.pool +
                        net::reservedQueuesCost(p.pool) + net::makingCost;
        EXPECT_LE(held, limit * net::shareNum / net::shareDen);
        // The first freeBytes of a head need no room in the pool, so it has to cover only the rest
        // of the largest one.
        EXPECT_GE(p.pool, http::maxHeadBytes - p.freeBytes);
        EXPECT_LE(p.pool, net::Budget::defaultShared);
        // On the first pass last still holds the defaults, which belong to no smaller box and
        // would make the comparison meaningless.
        if (limit > 8 * mib) {
            EXPECT_GE(p.maxConns, last.maxConns);
            EXPECT_GE(p.pool, last.pool);
        }
        last = p;
    }
}

}  // namespace
