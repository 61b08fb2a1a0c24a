// The shell's arena against a model: every live cell keeps its bytes and
// its area, cells never overlap, releasing an area frees exactly the cells
// of that area and above, and freed space can be had again.

#include "shell/msh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

struct model_cell {
	size_t size;
	int area;
	unsigned char fill;
};

class shell_arena : public ::testing::Test {
protected:
	void SetUp() override { msh::arena_init(); }

	void check()
	{
		const unsigned char *prev_end = nullptr;
		for (auto &[p, c] : live) {
			auto *b = static_cast<const unsigned char *>(p);
			ASSERT_GE(b, prev_end) << "cells overlap";
			prev_end = b + c.size;
			ASSERT_EQ(msh::cell_area(p), c.area);
			for (size_t i = 0; i < c.size; i++)
				ASSERT_EQ(b[i], c.fill) << "cell contents changed";
		}
	}

	void *take(size_t n, int area)
	{
		msh::current_area = area;
		void *p = msh::getcell(n);
		if (p) {
			unsigned char fill = static_cast<unsigned char>(rng());
			memset(p, fill, n);
			live[p] = {n, area, fill};
		}
		return p;
	}

	std::map<void *, model_cell> live;
	std::mt19937 rng{12345};
};

TEST_F(shell_arena, random_work_keeps_every_cell)
{
	for (int round = 0; round < 20000; round++) {
		int what = int(rng() % 10);
		if (what < 6) {
			take(1 + rng() % 300, 1 + int(rng() % 5));
		} else if (what < 8 && !live.empty()) {
			auto it = live.begin();
			std::advance(it, rng() % live.size());
			msh::release_cell(it->first);
			live.erase(it);
		} else if (what == 8) {
			int a = 1 + int(rng() % 5);
			msh::release_area(a);
			for (auto it = live.begin(); it != live.end();)
				it = it->second.area >= a ? live.erase(it) : std::next(it);
		} else {
			msh::merge_free_cells();
		}
		if (round % 500 == 0)
			check();
	}
	check();
}

TEST_F(shell_arena, everything_released_can_be_had_again)
{
	size_t before = msh::arena_free_units();
	while (take(200, 3)) {
	}
	EXPECT_LT(msh::arena_free_units(), 30u);
	msh::release_area(1);
	live.clear();
	msh::merge_free_cells();
	// Only the header that now ends the list is not free again.
	EXPECT_GE(msh::arena_free_units() + 1, before);
	// One cell nearly as big as the arena fits after the merge.
	EXPECT_NE(take(msh::ARENA_BYTES - 4096, 2), nullptr);
}

TEST_F(shell_arena, permanent_cells_survive_area_release)
{
	void *keep = take(40, 2);
	msh::retag_cell(keep, 0);
	live[keep].area = 0;
	void *drop = take(40, 2);
	msh::release_area(1);
	live.erase(drop);
	check();
	EXPECT_EQ(msh::cell_area(keep), 0);
}

TEST_F(shell_arena, permanent_and_line_cells_share_the_block)
{
	// Both ends fill towards each other; freed space at either end is had
	// again, and the line's cells never overlap the permanent ones.
	std::vector<void *> perm;
	for (int i = 0; i < 200; i++) {
		void *p = msh::getcell_permanent(100);
		ASSERT_NE(p, nullptr);
		memset(p, 0x5a, 100);
		perm.push_back(p);
		live[p] = {100, 0, 0x5a};
	}
	while (take(150, 2)) {
	}
	check();
	msh::release_area(1);
	for (auto it = live.begin(); it != live.end();)
		it = it->second.area >= 1 ? live.erase(it) : std::next(it);
	check();
	for (int i = 0; i < 200; i += 2) {
		msh::release_cell(perm[size_t(i)]);
		live.erase(perm[size_t(i)]);
	}
	for (int i = 0; i < 100; i++) {
		void *p = msh::getcell_permanent(100);
		ASSERT_NE(p, nullptr);
		memset(p, 0x33, 100);
		live[p] = {100, 0, 0x33};
	}
	check();
	msh::merge_free_cells();
	EXPECT_NE(take(20000, 1), nullptr);
	check();
}

TEST_F(shell_arena, a_request_beyond_the_arena_fails)
{
	EXPECT_EQ(take(msh::ARENA_BYTES + 1, 1), nullptr);
	EXPECT_NE(take(100, 1), nullptr);
}

} // namespace
