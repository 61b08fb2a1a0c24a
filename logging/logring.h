// The log daemon's shared-memory rings: System V segments of zero-ended
// lines, each guarded by a two-semaphore set, shared by the daemon, logread
// and the flash store.
#pragma once

#include <sys/sem.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr key_t VK_ACSLOG_KEY = 0x414E4547;
constexpr key_t VK_FLASHSYSLOG_KEY = 0x414E4548;
constexpr int VK_RING_SEGMENT_SIZE = 49152;
// size, head and tail: signed 32-bit, host order, at offsets 0, 4, 8.
constexpr size_t VK_RING_HEADER = 12;

// Writer down/up, reader down/up.  The writer's mark is undone by the
// kernel when the writer dies, so a killed daemon never leaves the ring
// locked.
extern struct sembuf SMwdn[3];
extern struct sembuf SMwup[1];
extern struct sembuf SMrdn[2];
extern struct sembuf SMrup[1];

struct vk_ring {
	key_t key;
	int shmid;
	int semid;
	char *base;      // attached segment, null when not attached
	size_t segsize;  // bytes of the attached segment
};

// A header that lies within the segment: size no larger than the data
// area, head and tail inside it.  Anything else reads as an empty ring.
struct vk_ring_state {
	int32_t size, head, tail;
};
bool vk_ring_state_of(const char *base, size_t segsize, vk_ring_state *st);
void vk_ring_set(char *base, int32_t head, int32_t tail);
void vk_ring_init(char *base, size_t segsize);

// Appends a line of n characters (the zero is added).  Returns 0, or 1 or
// 2 for the writer's two "no terminator" repairs (see logring.cpp).
// A header out of range is reset first.
int vk_ring_append(char *base, size_t segsize, const char *line, size_t n);

// The line at position p (never longer than the data area holds) and the
// position after it; -1 when p is out of range.
int32_t vk_ring_line(const char *base, const vk_ring_state &st, int32_t p, const char **text, size_t *len);

// Empties the ring (head and tail 0) so that no follower goes on from
// where it was.
void vk_ring_clear(char *base, size_t segsize);

// How far the writer has moved the tail, in all (modulo 2^32): kept in the
// four bytes after the data area.  A follower that read up to p when the
// count was written_at_p may go on from p only while everything written
// since is still in the ring and p is where it began; otherwise it was
// overtaken or the ring was cleared, and it starts again at head.
uint32_t vk_ring_written(const char *base, size_t segsize);
bool vk_ring_follow(const char *base, size_t segsize, const vk_ring_state &st, int32_t p, uint32_t written_at_p);

// Attaches an existing ring (no creation); false when there is none.
bool vk_ring_attach(vk_ring *r, bool read_only);
void vk_ring_detach(vk_ring *r);
