// The ten-character permission text of ls -l.

#include "common/fs.h"

// Turns a mode into text held in one static buffer, so each call overwrites the text an earlier
// call returned.
static char mode_text[11];

const char *vk_mode_string(mode_t mode)
{
	static constexpr struct {
		mode_t type;
		char letter;
	} types[] = {
		{S_IFIFO, 'p'}, {S_IFCHR, 'c'}, {S_IFDIR, 'd'}, {S_IFBLK, 'b'},
		{S_IFREG, '-'}, {S_IFLNK, 'l'}, {S_IFSOCK, 's'},
	};
	mode_text[0] = '?';
	for (const auto &t : types)
		if ((mode & S_IFMT) == t.type)
			mode_text[0] = t.letter;

	static constexpr char rwx[] = "rwx";
	for (int i = 0; i < 9; i++)
		mode_text[1 + i] = (mode & (0400 >> i)) ? rwx[i % 3] : '-';

	static constexpr struct {
		mode_t bit;
		int pos;
		char on_exec, no_exec;
	} specials[] = {
		{S_ISUID, 3, 's', 'S'}, {S_ISGID, 6, 's', 'S'}, {S_ISVTX, 9, 't', 'T'},
	};
	// Runs after the rwx loop because it reads the execute letter set there: 04755 gives rws for
	// the owner, 04644 gives rwS.
	for (const auto &s : specials)
		if (mode & s.bit)
			mode_text[s.pos] = mode_text[s.pos] == '-' ? s.no_exec : s.on_exec;
	mode_text[10] = '\0';
	return mode_text;
}
