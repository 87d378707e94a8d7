/*
 * Checks the life of an on-demand library: the first lease opens it, later ones share it, the end
 * of the last closes it, and the next user opens it afresh. The first test counts the open and
 * close callbacks through a small fixture. The second goes through an absent file, an absent
 * symbol and a start-up callback that returns an error, and checks what Acquire reports for each.
 */
#include "core/ondemand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace cloistra {
namespace {

using ::testing::HasSubstr;

// libm is part of every C++ program, so the counting is checked here, not
// the unmapping (download_test checks that on libcurl).
struct Counted {
  int opened = 0, closed = 0;
  double (*cosine)(double) = nullptr;
  // Both callbacks capture this, so a Counted has to stay where it was made; a copy would count
  // into the old object.
  OnDemandLibrary lib{"libm.so.6",
                      [this](OnDemandLibrary::Symbols& s) {
                        ++opened;
                        s.Bind(cosine, "cos");
                        return Status();
                      },
                      [this] { ++closed; }};
};

TEST(OnDemandLibrary, OpensForTheFirstUserAndClosesAfterTheLast) {
  Counted c;
  {
    auto a = c.lib.Acquire();
    ASSERT_TRUE(a) << a.error().What();
    auto b = c.lib.Acquire();
    ASSERT_TRUE(b);
    EXPECT_EQ(c.opened, 1);
    EXPECT_EQ(c.lib.Users(), 2u);
    EXPECT_DOUBLE_EQ(c.cosine(0), 1.0);
    EXPECT_FALSE(c.lib.SetFile("libm.so.6")) << "the file changed under a user";
    a->Release();
    EXPECT_EQ(c.closed, 0) << "closed while a lease is held";
    // A move hands the use over without adding one, so the count stays at 1. The emptied *b and
    // the released a must not give up a use again when the block ends, or the count would go
    // wrong.
    OnDemandLibrary::Lease moved = std::move(*b);
    EXPECT_EQ(c.lib.Users(), 1u);
  }
  EXPECT_EQ(c.closed, 1);
  EXPECT_EQ(c.lib.Users(), 0u);
  // The lease is a temporary that ends within this statement, so one whole open and close takes
  // both counters from 1 to 2.
  ASSERT_TRUE(c.lib.Acquire());
  EXPECT_EQ(c.opened, 2);
  EXPECT_EQ(c.closed, 2);
}

TEST(OnDemandLibrary, FailuresNameTheFileAndLeaveNoUser) {
  {
    OnDemandLibrary lib("libcloistra-absent.so.1", [](OnDemandLibrary::Symbols&) { return Status(); });
    auto l = lib.Acquire();
    ASSERT_FALSE(l);
    EXPECT_THAT(l.error().What(), HasSubstr("cannot load libcloistra-absent.so.1: "));
    EXPECT_THAT(l.error().What(), HasSubstr("cannot open shared object file"));
    EXPECT_EQ(lib.Users(), 0u);
    // Pointed at a file that is there, it opens.
    ASSERT_TRUE(lib.SetFile("libm.so.6"));
    EXPECT_TRUE(lib.Acquire());
  }
  {
    int closed = 0;
    void (*fn)() = nullptr;
    OnDemandLibrary lib(
        "libm.so.6",
        [&](OnDemandLibrary::Symbols& s) {
          // The callback returns success whatever Bind met, so a missing name has to fail Acquire
          // without help from the returned Status.
          s.Bind(fn, "cloistra_no_such_function");
          return Status();
        },
        [&] { ++closed; });
    auto l = lib.Acquire();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().What(), "libm.so.6 has no cloistra_no_such_function");
    EXPECT_EQ(lib.Users(), 0u);
    EXPECT_EQ(closed, 0) << "closing what never opened";
  }
  {
    int tries = 0;
    OnDemandLibrary lib("libm.so.6", [&](OnDemandLibrary::Symbols&) -> Status {
      if (++tries == 1) return Fail(Error("start-up failed"));
      return {};
    });
    auto l = lib.Acquire();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().What(), "start-up failed");
    EXPECT_TRUE(lib.Acquire()) << "a failed open is tried again";
  }
}

}  // namespace
}  // namespace cloistra
