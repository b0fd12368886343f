// The relay pass's delivery slots without a network: no domain in two slots
// at once, jobs of one domain in their order and in the slot that served it,
// jobs of other domains side by side, and every slot's pass ended in Finish.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qvRelaySlots.h"

TEST(RelaySlots, NoDomainIsInTwoSlotsAndEachSlotGoesOnWithItsDomains) {
  std::vector<std::unique_ptr<TqvSmtpRelay>> relays;
  std::vector<TqvSmtpRelay*> borrowed;
  for (int i = 0; i < 3; ++i) {
    relays.push_back(std::make_unique<TqvSmtpRelay>());
    borrowed.push_back(relays.back().get());
  }
  std::mutex lock;
  std::multiset<std::string> held;
  std::vector<std::string> order;
  std::map<std::string, TqvSmtpRelay*> ranOn;
  int clashes = 0, together = 0, busy = 0;
  TqvRelaySlots slots(borrowed);
  auto add = [&](const std::string& AName, std::vector<std::string> ADomains) {
    TqvRelaySlots::TJob job;
    job.Domains = ADomains;
    job.Run = [&, AName, ADomains](TqvSmtpRelay& ARelay) {
      {
        std::scoped_lock l(lock);
        for (const std::string& d : ADomains) clashes += held.count(d) ? 1 : 0;
        held.insert(ADomains.begin(), ADomains.end());
        together = std::max(together, ++busy);
        order.push_back(AName);
        ranOn[AName] = &ARelay;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::scoped_lock l(lock);
      for (const std::string& d : ADomains) held.erase(held.find(d));
      --busy;
    };
    slots.Add(std::move(job));
  };
  add("a1", {"a.test"});
  add("b1", {"b.test"});
  add("ab", {"a.test", "b.test"});
  add("a2", {"a.test"});
  add("c1", {"c.test"});
  add("b2", {"b.test"});
  slots.Finish();

  EXPECT_EQ(order.size(), 6u);
  EXPECT_EQ(clashes, 0);
  EXPECT_GE(together, 2) << "other domains go side by side";
  const auto at = [&](const std::string& AName) { return std::find(order.begin(), order.end(), AName) - order.begin(); };
  // A slot goes on with the domain it served, ahead of a job that waited.
  EXPECT_EQ(ranOn["a1"], ranOn["a2"]);
  EXPECT_EQ(ranOn["b1"], ranOn["b2"]);
  EXPECT_LT(at("a1"), at("a2"));
  EXPECT_LT(at("a2"), at("ab"));
  EXPECT_LT(at("b2"), at("ab"));
  // Idle again: a second round runs as well.
  add("a3", {"a.test"});
  slots.Finish();
  EXPECT_EQ(order.back(), "a3");

  // Jobs that come one by one go to the slot that served their domains.
  add("x1", {"x.test"});
  add("y1", {"y.test"});
  while (!slots.WaitIdle(10)) {
  }
  ASSERT_NE(ranOn["x1"], ranOn["y1"]);
  for (const char* name : {"y2", "x2", "y3", "x3"}) {
    add(name, {std::string(1, name[0]) + ".test"});
    while (!slots.WaitIdle(10)) {
    }
  }
  slots.Finish();
  for (const char* name : {"x2", "x3"}) EXPECT_EQ(ranOn[name], ranOn["x1"]) << name;
  for (const char* name : {"y2", "y3"}) EXPECT_EQ(ranOn[name], ranOn["y1"]) << name;
}
