#include "common/grow_array.h"
#include "common/libvk.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct pair16 {
	uint16_t a, b;
};

// Values added one by one and in runs keep their order and contents
// across every growth.
TEST(GrowArray, KeepsEverythingAcrossGrowth)
{
	grow_array<uint32_t> v;
	uint32_t run[1000];
	for (uint32_t i = 0; i < 1000; i++)
		run[i] = 100000 + i;
	for (uint32_t i = 0; i < 5000; i++) {
		v.add(i);
		if (i % 1000 == 999)
			v.append(run, i / 1000 * 250);
	}
	v.append(run, 0);
	size_t at = 0;
	for (uint32_t i = 0; i < 5000; i++) {
		ASSERT_EQ(v[at++], i);
		if (i % 1000 == 999) {
			for (uint32_t k = 0; k < i / 1000 * 250; k++)
				ASSERT_EQ(v[at++], 100000 + k);
		}
	}
	EXPECT_EQ(v.count, at);
	EXPECT_GE(v.capacity, v.count);
	EXPECT_EQ(v.back(), 100999u); // the last run
}

// A run longer than twice what is held fits in one step.
TEST(GrowArray, LongRunAtOnce)
{
	grow_array<char> v;
	v.add('x');
	char run[100000];
	memset(run, 'y', sizeof run);
	v.append(run, sizeof run);
	EXPECT_EQ(v.count, sizeof run + 1);
	EXPECT_EQ(v[0], 'x');
	EXPECT_EQ(v[sizeof run], 'y');
}

TEST(GrowArray, PushGivesAZeroedSlot)
{
	grow_array<pair16> v;
	for (int i = 0; i < 40; i++)
		v.add({0xffff, 0xffff});
	v.count = 3; // dropped from the end, the storage kept
	pair16 &p = v.push();
	EXPECT_EQ(p.a, 0);
	EXPECT_EQ(p.b, 0);
	EXPECT_EQ(v.count, 4u);
	EXPECT_EQ(v[2].a, 0xffff);
}

// The storage handed over stays the caller's; the array starts again.
TEST(GrowArray, ReleaseHandsOverTheStorage)
{
	grow_array<long> v;
	for (long i = 1; i <= 20; i++)
		v.add(i);
	long *p = v.release();
	EXPECT_EQ(v.count, 0u);
	EXPECT_EQ(v.items, nullptr);
	v.add(7);
	EXPECT_EQ(v[0], 7);
	EXPECT_EQ(p[0], 1);
	EXPECT_EQ(p[19], 20);
	free(p);
}

// A size beyond what memory can hold is refused with the message of every
// failed allocation, before any multiplication can wrap.
TEST(GrowArray, SizeBeyondMemoryEndsTheProgram)
{
	vk_applet_name = "test";
	grow_array<pair16> v;
	v.add({1, 2});
	EXPECT_EXIT(v.reserve_more(SIZE_MAX / sizeof(pair16)), ::testing::ExitedWithCode(1),
	            "test: memory exhausted");
	EXPECT_EXIT(v.reserve_more(SIZE_MAX), ::testing::ExitedWithCode(1), "memory exhausted");
}

}  // namespace
