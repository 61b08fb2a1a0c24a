// The log rings: the append against a model of the lines it must keep,
// the split at the end of the area, and headers out of range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "logging/logring.h"

namespace {

struct ring_mem {
	explicit ring_mem(size_t seg) : bytes(seg, 0) { vk_ring_init(bytes.data(), seg); }
	char *base() { return bytes.data(); }
	vk_ring_state state()
	{
		vk_ring_state st;
		EXPECT_TRUE(vk_ring_state_of(bytes.data(), bytes.size(), &st));
		return st;
	}
	int append(const std::string &s) { return vk_ring_append(bytes.data(), bytes.size(), s.data(), s.size()); }
	// The ring read the way logread reads it: pieces joined.
	std::string read()
	{
		vk_ring_state st = state();
		std::string out;
		int32_t p = st.head;
		int guard = 0;
		while (p != st.tail && guard++ < st.size) {
			const char *t;
			size_t n;
			p = vk_ring_line(bytes.data(), st, p, &t, &n);
			out.append(t, n);
		}
		return out;
	}
	std::vector<char> bytes;
};

int32_t field(const ring_mem &r, int i)
{
	int32_t v;
	memcpy(&v, r.bytes.data() + 4 * i, 4);
	return v;
}

}  // namespace

TEST(logring, new_ring_and_first_line)
{
	ring_mem r(VK_RING_SEGMENT_SIZE);
	EXPECT_EQ(49136, field(r, 0));
	EXPECT_EQ(0, field(r, 1));
	EXPECT_EQ(0, field(r, 2));
	EXPECT_EQ(0, r.append("abc\n"));
	EXPECT_EQ(5, field(r, 2));
	EXPECT_EQ(0, memcmp(r.base() + VK_RING_HEADER, "abc\n", 5));
	EXPECT_EQ("abc\n", r.read());
}

TEST(logring, a_line_that_does_not_fit_is_split_at_the_end)
{
	ring_mem r(16 + 32);  // data area of 32 bytes
	ASSERT_EQ(32, r.state().size);
	r.append("0123456789abcde\n");  // 17 bytes: tail 17
	r.append("ABCDEFGHIJ\n");       // 12 bytes: tail 29
	r.append("split-line\n");       // wraps: 2 characters fit before the end
	vk_ring_state st = r.state();
	const char *data = r.base() + VK_RING_HEADER;
	EXPECT_EQ(0, data[31]);
	EXPECT_EQ(0, memcmp(data + 29, "sp", 2));
	EXPECT_EQ(0, memcmp(data, "lit-line\n", 10));
	EXPECT_EQ(10, st.tail);
	// The oldest line was overwritten: head is at the next whole line.
	EXPECT_EQ(17, st.head);
	EXPECT_EQ("ABCDEFGHIJ\nsplit-line\n", r.read());
}

TEST(logring, matches_a_model_of_whole_lines)
{
	// Whatever the lengths, the ring reads as the newest lines that fit,
	// whole and in order, and head always starts a line.
	srand(7);
	for (size_t seg : {size_t(16 + 64), size_t(16 + 257), size_t(16 + 1024)}) {
		ring_mem r(seg);
		std::deque<std::string> model;
		for (int i = 0; i < 1500; i++) {
			int len = 1 + rand() % (int(seg) / 4);
			std::string line;
			for (int k = 0; k < len - 1; k++)
				line += char('a' + (i + k) % 26);
			line += '\n';
			ASSERT_EQ(0, r.append(line));
			model.push_back(line);
			std::string got = r.read();
			// got must be a suffix of the model, made of whole lines, ending
			// with the line just written.
			std::string all;
			for (auto &m : model)
				all += m;
			ASSERT_GE(all.size(), got.size());
			ASSERT_EQ(all.substr(all.size() - got.size()), got) << "seg " << seg << " step " << i;
			size_t whole = 0;
			for (auto it = model.rbegin(); it != model.rend() && whole < got.size(); ++it)
				whole += it->size();
			ASSERT_EQ(whole, got.size()) << "a line was cut, seg " << seg << " step " << i;
			ASSERT_GT(got.size(), 0u);
			while (model.size() > 300)
				model.pop_front();
		}
	}
}

TEST(logring, header_out_of_range_reads_empty_and_is_reset_by_the_writer)
{
	ring_mem r(VK_RING_SEGMENT_SIZE);
	r.append("x\n");
	struct {
		int i;
		int32_t v;
	} bad[] = {{0, 49137}, {0, -1}, {0, 0}, {1, 49136}, {1, -5}, {2, 1 << 30}, {2, -1}};
	for (auto &b : bad) {
		ring_mem c(VK_RING_SEGMENT_SIZE);
		c.append("x\n");
		memcpy(c.base() + 4 * b.i, &b.v, 4);
		vk_ring_state st;
		EXPECT_FALSE(vk_ring_state_of(c.base(), c.bytes.size(), &st));
		EXPECT_EQ(st.head, st.tail);
		EXPECT_EQ(0, c.append("y\n"));
		EXPECT_EQ("y\n", c.read());
	}
	// A line without any zero after it does not make the reader run off.
	ring_mem d(16 + 32);
	memset(d.base() + VK_RING_HEADER, 'z', 32);
	int32_t tail = 5;
	memcpy(d.base() + 8, &tail, 4);
	vk_ring_state st = d.state();
	const char *t;
	size_t n;
	EXPECT_EQ(0, vk_ring_line(d.base(), st, 0, &t, &n));
	EXPECT_EQ(32u, n);
	EXPECT_EQ(-1, vk_ring_line(d.base(), st, 32, &t, &n));
}

TEST(logring, head_never_starts_at_the_rest_of_a_split_line)
{
	// Data area of 64 bytes: the oldest line "abcdef\n" split at the end
	// (60..62, zero at 63, rest at 0..4), then "L1\n" at 5..8 and a line
	// of 30 characters at 9..39; tail 40.
	ring_mem r(16 + 64);
	char *data = r.base() + VK_RING_HEADER;
	std::string m(29, 'm');
	m += '\n';
	memcpy(data + 60, "abc", 3);
	data[63] = 0;
	memcpy(data, "def\n", 5);
	memcpy(data + 5, "L1\n", 4);
	memcpy(data + 9, m.c_str(), 31);
	vk_ring_set(r.base(), 60, 40);
	ASSERT_EQ("abcdef\nL1\n" + m, r.read());
	// The new line reaches the oldest one, and the only zero after it is the
	// one that ends the area: head must not land on "def\n".
	std::string line(21, 'n');
	line += '\n';
	ASSERT_EQ(0, r.append(line));
	vk_ring_state st = r.state();
	EXPECT_EQ(5, st.head);
	EXPECT_EQ(63, st.tail);
	EXPECT_EQ("L1\n" + m + line, r.read());
}

// A follower at p (the tail it last saw, with the writer's count then) may
// go on only while what was written since is still held; a random mix of
// appends and clears against that rule, and every place it may go on from
// begins a whole line.
TEST(logring, a_follower_goes_on_only_from_a_place_still_held)
{
	ring_mem r(400);
	srand(7);
	for (int round = 0; round < 2000; round++) {
		vk_ring_state st = r.state();
		int32_t p = st.tail;
		uint32_t at = vk_ring_written(r.base(), r.bytes.size());
		size_t written = 0;
		bool cleared = false;
		int steps = rand() % 6;
		for (int i = 0; i < steps; i++) {
			if (rand() % 9 == 0) {
				vk_ring_clear(r.base(), r.bytes.size());
				cleared = true;
			} else {
				std::string line(size_t(1 + rand() % 60), char('a' + rand() % 26));
				line += '\n';
				r.append(line);
				written += line.size() + 1;
			}
		}
		vk_ring_state now = r.state();
		bool may = vk_ring_follow(r.base(), r.bytes.size(), now, p, at);
		int32_t used = (now.tail - now.head + now.size) % now.size;
		if (cleared || int32_t(written) > used) {
			EXPECT_FALSE(may) << "round " << round;
		} else {
			EXPECT_TRUE(may) << "round " << round;
			// From p to tail: whole lines only, those written since.
			const char *t;
			size_t n;
			int32_t q = p;
			std::string got;
			while (q != now.tail) {
				q = vk_ring_line(r.base(), now, q, &t, &n);
				got.append(t, n);
			}
			EXPECT_TRUE(got.empty() || got.back() == '\n');
		}
	}
}

TEST(logring, a_clear_moves_every_follower_to_the_start)
{
	ring_mem r(VK_RING_SEGMENT_SIZE);
	r.append("one\n");
	vk_ring_state st = r.state();
	uint32_t at = vk_ring_written(r.base(), r.bytes.size());
	EXPECT_TRUE(vk_ring_follow(r.base(), r.bytes.size(), st, st.tail, at));
	vk_ring_clear(r.base(), r.bytes.size());
	r.append("two\n");
	EXPECT_FALSE(vk_ring_follow(r.base(), r.bytes.size(), r.state(), st.tail, at));
	EXPECT_EQ("two\n", r.read());
}
