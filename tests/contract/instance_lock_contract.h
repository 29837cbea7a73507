#pragma once

// The contract of the instance lock, which every host keeps (host/shared/instance_launch.h, LaunchLock): one
// holder at a time; a launch that waits takes the lock as soon as its holder gives it back or ends, and gives
// up at its deadline without losing the lock it may take later; locks under other names (other users) do not
// collide; the lock names no holder while it is free or while this launch holds it.
//
// Instantiate with a type whose objects keep a lock name of their own and have
//   std::unique_ptr<host::LaunchLock> open();  // this launch's lock, used on the test's thread
//   std::unique_ptr<host::LaunchLock> openUnderAnotherName();  // this launch's lock of another user or name
//   bool holdElsewhere();  // another launch (process, thread) takes the lock; true when it holds it now
//   // That launch gives the lock back (kRelease) or ends holding it (kEnd: its process died, its handle was
//   // closed); with `duringWait`, a moment after the test's thread has begun its next wait, else at once.
//   void endElsewhere(Ending ending, bool duringWait);
//   host::LaunchTime now();  // the clock that the lock's deadlines count on
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "host/shared/instance_launch.h"

namespace pellix::testing {

enum class Ending { kRelease, kEnd };

template <typename Host>
class InstanceLockContract : public ::testing::Test {
 protected:
  Host host_;
};

TYPED_TEST_SUITE_P(InstanceLockContract);

TYPED_TEST_P(InstanceLockContract, OneHolderAtATime) {
  const std::unique_ptr<host::LaunchLock> lock = this->host_.open();
  EXPECT_FALSE(lock->holder());
  EXPECT_TRUE(lock->tryAcquire());
  // Taking it again while holding it keeps it.
  EXPECT_TRUE(lock->tryAcquire());
  EXPECT_FALSE(lock->holder());
  EXPECT_FALSE(this->host_.holdElsewhere());
  lock->release();
  EXPECT_TRUE(this->host_.holdElsewhere());
  EXPECT_FALSE(lock->tryAcquire());
  EXPECT_FALSE(lock->waitToAcquire(this->host_.now() - std::chrono::seconds(1)));
  this->host_.endElsewhere(Ending::kRelease, false);
}

TYPED_TEST_P(InstanceLockContract, AWaitEndsOnceTheHolderGivesTheLockBackOrEnds) {
  const struct {
    Ending ending;
    bool duringWait;
  } rows[] = {{Ending::kRelease, false}, {Ending::kEnd, false}, {Ending::kRelease, true}, {Ending::kEnd, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.ending == Ending::kEnd ? "ends" : "releases")
                                      << (row.duringWait ? " during the wait" : " before it"));
    const std::unique_ptr<host::LaunchLock> lock = this->host_.open();
    ASSERT_TRUE(this->host_.holdElsewhere());
    EXPECT_FALSE(lock->tryAcquire());
    this->host_.endElsewhere(row.ending, row.duringWait);
    EXPECT_TRUE(lock->waitToAcquire(this->host_.now() + std::chrono::seconds(20)));
    EXPECT_FALSE(this->host_.holdElsewhere());
    lock->release();
  }
}

TYPED_TEST_P(InstanceLockContract, AWaitGivesUpAtItsDeadlineAndALaterOneStillTakesTheLock) {
  const std::unique_ptr<host::LaunchLock> lock = this->host_.open();
  ASSERT_TRUE(this->host_.holdElsewhere());
  for (const std::chrono::milliseconds fromNow : {std::chrono::milliseconds(-1000), std::chrono::milliseconds(100)}) {
    SCOPED_TRACE(fromNow.count());
    EXPECT_FALSE(lock->waitToAcquire(this->host_.now() + fromNow));
    EXPECT_FALSE(lock->tryAcquire());
  }
  this->host_.endElsewhere(Ending::kRelease, false);
  EXPECT_TRUE(lock->waitToAcquire(this->host_.now() + std::chrono::seconds(20)));
  EXPECT_FALSE(this->host_.holdElsewhere());
  lock->release();
}

TYPED_TEST_P(InstanceLockContract, LocksUnderOtherNamesDoNotCollide) {
  const std::unique_ptr<host::LaunchLock> lock = this->host_.open();
  const std::unique_ptr<host::LaunchLock> other = this->host_.openUnderAnotherName();
  EXPECT_TRUE(lock->tryAcquire());
  EXPECT_TRUE(other->tryAcquire());
  lock->release();
  EXPECT_TRUE(this->host_.holdElsewhere());
  EXPECT_FALSE(lock->tryAcquire());
  this->host_.endElsewhere(Ending::kEnd, false);
  other->release();
}

REGISTER_TYPED_TEST_SUITE_P(InstanceLockContract, OneHolderAtATime, AWaitEndsOnceTheHolderGivesTheLockBackOrEnds,
                            AWaitGivesUpAtItsDeadlineAndALaterOneStillTakesTheLock, LocksUnderOtherNamesDoNotCollide);

}  // namespace pellix::testing
