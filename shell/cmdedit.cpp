// The command-line editor: reads one line from the terminal with in-line
// editing and a short history, drawing with a few ANSI sequences.

#include "shell/msh.h"

#include "common/libvk.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace msh {

namespace {

constexpr int HISTORY_SLOTS = 16;
// One slot fewer than the array has: history_pos may equal history_count, at most 15, and the slot
// it then names keeps the unfinished line while older ones are browsed.
constexpr int HISTORY_MAX = 15;
// The caller's buffer must hold two bytes more than this, 4096 in all, for the newline and the
// terminator added on Enter.
constexpr size_t MAX_LINE = 4094;

char *buffer;
size_t line_len;
// Index of the character under the cursor, from 0 to line_len. term_col and term_row follow the
// same spot on the screen, counted from the row where the prompt starts, so they must change
// together.
size_t cursor_pos;
int term_col;
int term_row;
int term_width = 80;
const char *prompt_text;
int prompt_len;

char *history_lines[HISTORY_SLOTS];
int history_count;
int history_pos;

struct termios saved_termios;
bool terminal_changed;
bool winch_installed;
bool exit_registered;
struct sigaction previous_winch;
volatile sig_atomic_t winch_pending;

void out(const char *s)
{
	fputs(s, stdout);
}

void outc(int c)
{
	putchar(c);
}

int window_width()
{
	struct winsize ws {};
	if (ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
		return ws.ws_col;
	if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
		return ws.ws_col;
	return 80;
}

void restore_terminal()
{
	if (terminal_changed) {
		tcsetattr(0, TCSANOW, &saved_termios);
		terminal_changed = false;
	}
	if (winch_installed) {
		sigaction(SIGWINCH, &previous_winch, nullptr);
		winch_installed = false;
	}
	fflush(stdout);
}

void winch_handler(int)
{
	winch_pending = 1;
}

void move_left(size_t n)
{
	if (n > cursor_pos)
		n = cursor_pos;
	if (n == 0)
		return;
	cursor_pos -= n;
	if (size_t(term_col) >= n) {
		term_col -= int(n);
		if (n < 4) {
			while (n--)
				outc('\b');
		} else {
			printf("\033[%zuD", n);
		}
		return;
	}
	// The cursor leaves its row: to the row's start, then up as many rows
	// as the rest needs, then right to the column.
	if (term_col) {
		outc('\r');
		n -= size_t(term_col);
	}
	// Rounds up to whole rows. With 80 columns, column 5 and n 10, the carriage return uses 5, the
	// other 5 need one row up, and the new column is 80 - 5 = 75.
	int rows = int((n + size_t(term_width) - 1) / size_t(term_width));
	printf("\033[%dA", rows);
	term_row -= rows;
	term_col = term_width * rows - int(n);
	if (term_col)
		printf("\033[%dC", term_col);
}

void echo_at_cursor(int next)
{
	outc(cursor_pos < line_len ? static_cast<unsigned char>(buffer[cursor_pos]) : ' ');
	term_col++;
	// A terminal may leave the cursor hanging after the last column until more is printed.
	// Printing the character that belongs on the next row and stepping back forces the wrap, so
	// the screen agrees with term_row and term_col.
	if (term_col >= term_width) {
		term_row++;
		term_col = 0;
		outc(next ? next : ' ');
		outc('\b');
	}
	cursor_pos++;
}

// Moves by printing the rest of the line again, which is why insertion and deletion also use it to
// repaint the tail.
void move_to_end()
{
	while (cursor_pos < line_len)
		echo_at_cursor(cursor_pos + 1 < line_len ? static_cast<unsigned char>(buffer[cursor_pos + 1]) : 0);
}

void move_right()
{
	if (cursor_pos < line_len)
		echo_at_cursor(cursor_pos + 1 < line_len ? static_cast<unsigned char>(buffer[cursor_pos + 1]) : 0);
}

void show_prompt()
{
	out(prompt_text);
	cursor_pos = 0;
	term_row = 0;
	term_col = prompt_len;
	while (term_col >= term_width) {
		term_col -= term_width;
		term_row++;
	}
}

// For "abcd" with the cursor at 1 the text becomes "acd", "cd" is printed, a blank covers the old
// d, and cursor_pos, for a moment one past line_len, goes back 3 to 1.
void delete_at_cursor()
{
	if (cursor_pos >= line_len)
		return;
	size_t at = cursor_pos;
	memmove(buffer + at, buffer + at + 1, line_len - at);
	line_len--;
	move_to_end();
	// One blank over the old last position.
	outc(' ');
	term_col++;
	cursor_pos++;
	if (term_col >= term_width) {
		term_row++;
		term_col = 0;
		out(" \b");
	}
	size_t back = cursor_pos - at;
	move_left(back);
}

void backspace()
{
	if (cursor_pos > 0) {
		move_left(1);
		delete_at_cursor();
	}
}

// rows_up is how far the cursor stands below the prompt's row, back how far from the line's end it
// must finish. Callers work out both beforehand, since show_prompt resets the position.
void redraw_line(int rows_up, size_t back)
{
	if (rows_up > 0)
		printf("\033[%dA", rows_up);
	outc('\r');
	show_prompt();
	move_to_end();
	out("\033[J");
	move_left(back);
}

void new_line()
{
	move_to_end();
	if (term_col != 0)
		outc('\n');
}

void bell()
{
	outc(7);
}

void compute_width(bool redraw)
{
	int w = window_width();
	int width = prompt_len + 2;
	if (width >= w)
		width %= w;
	if (w > width) {
		term_width = w;
		if (redraw) {
			// The prompt's row is sought at the new width: with a 2-character prompt and
			// cursor_pos 98, shrinking to 40 columns puts it 100 / 40 = 2 rows up. The larger of
			// this and the old row count is taken.
			int row = int((cursor_pos + size_t(prompt_len)) / size_t(w));
			if (term_row > row)
				row = term_row;
			redraw_line(row, line_len - cursor_pos);
			fflush(stdout);
		}
	} else {
		term_width = width > 0 ? width : 1;
	}
}

[[noreturn]] void end_of_input()
{
	errno = 0;
	out("exit\n");
	restore_terminal();
	exit(0);
}

void save_history_slot()
{
	// Edits to a browsed entry are kept, but an emptied line does not replace an entry that
	// exists.
	if (line_len || !history_lines[history_pos]) {
		free(history_lines[history_pos]);
		history_lines[history_pos] = vk_xstrdup(buffer);
	}
}

void show_history_line()
{
	const char *h = history_lines[history_pos] ? history_lines[history_pos] : "";
	size_t n = strlen(h);
	if (n > MAX_LINE)
		n = MAX_LINE;
	memcpy(buffer, h, n);
	buffer[n] = 0;
	int rows = term_row;
	line_len = n;
	redraw_line(rows, 0);
}

void history_previous()
{
	if (history_pos > 0) {
		save_history_slot();
		history_pos--;
		show_history_line();
	} else {
		bell();
	}
}

void history_next()
{
	if (history_pos < history_count) {
		save_history_slot();
		history_pos++;
		show_history_line();
	} else {
		bell();
	}
}

void remember_line()
{
	// The slot that held the line being edited while browsing is freed
	// before a new line takes its place.
	free(history_lines[HISTORY_SLOTS - 1]);
	history_lines[HISTORY_SLOTS - 1] = nullptr;
	free(history_lines[history_count]);
	history_lines[history_count] = nullptr;
	// With 15 lines stored, the oldest goes, the other 14 move down one slot, and the new line
	// lands in slot 14, leaving slot 15 for the draft.
	if (history_count == HISTORY_MAX) {
		free(history_lines[0]);
		memmove(history_lines, history_lines + 1, (HISTORY_MAX - 1) * sizeof(char *));
		history_lines[HISTORY_MAX - 1] = nullptr;
		history_count--;
	}
	history_lines[history_count++] = vk_xstrdup(buffer);
	history_pos = history_count;
}

void insert_char(int c)
{
	if (line_len >= MAX_LINE)
		return;
	if (cursor_pos == line_len) {
		buffer[line_len++] = char(c);
		buffer[line_len] = 0;
		echo_at_cursor(0);
		return;
	}
	// The extra byte moves the terminator along. For "ac" with the cursor at 1 and b typed, "bc"
	// is printed and the cursor steps back 1 to stand at 2.
	memmove(buffer + cursor_pos + 1, buffer + cursor_pos, line_len - cursor_pos + 1);
	buffer[cursor_pos] = char(c);
	line_len++;
	size_t at = cursor_pos + 1;
	move_to_end();
	move_left(cursor_pos - at);
}

int read_key()
{
	fflush(stdout);
	unsigned char c;
	ssize_t n = safe_read(0, &c, 1);
	// The redraw asked for by the signal handler happens here, before the key just read is acted
	// on, so the key applies to a line drawn at the new width.
	if (winch_pending) {
		winch_pending = 0;
		compute_width(true);
	}
	if (n <= 0)
		end_of_input();
	return c;
}

void escape_sequence()
{
	int c = read_key();
	if (c == '[' || c == 'O')
		c = read_key();
	if (c >= '1' && c <= '9') {
		int d = read_key();
		if (d != '~') {
			bell();
			return;
		}
	}
	switch (c) {
	case '1':
	case 'H':
		move_left(cursor_pos);
		break;
	case '3':
		delete_at_cursor();
		break;
	case '4':
	case 'F':
		move_to_end();
		break;
	case 'A':
		history_previous();
		break;
	case 'B':
		history_next();
		break;
	case 'C':
		move_right();
		break;
	case 'D':
		move_left(1);
		break;
	default:
		bell();
		break;
	}
}

} // namespace

int cmdedit_read_input(const char *prompt, char *buf)
{
	buffer = buf;
	term_row = 0;
	line_len = 0;
	cursor_pos = 0;
	buffer[0] = 0;
	if (tcgetattr(0, &saved_termios) == 0) {
		struct termios t = saved_termios;
		// With ISIG off, Ctrl-C arrives as byte 0x03 and is handled in the loop below instead of
		// raising a signal.
		t.c_lflag &= tcflag_t(~(ICANON | ECHO | ECHONL | ISIG));
		t.c_cc[VMIN] = 1;
		t.c_cc[VTIME] = 0;
		t.c_cc[VINTR] = _POSIX_VDISABLE;
		tcsetattr(0, TCSANOW, &t);
		terminal_changed = true;
	}
	prompt_text = prompt ? prompt : "";
	prompt_len = int(strlen(prompt_text));
	// restore_terminal clears the flag when a line is done, so the handler is installed anew for
	// the next one; the test keeps previous_winch from being overwritten by this handler.
	if (!winch_installed) {
		compute_width(false);
		struct sigaction sa {};
		sa.sa_handler = winch_handler;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGWINCH, &sa, &previous_winch);
		winch_installed = true;
	}
	if (!exit_registered) {
		atexit(restore_terminal);
		exit_registered = true;
	}
	show_prompt();
	for (;;) {
		int c = read_key();
		switch (c) {
		case 0x01:
			move_left(cursor_pos);
			break;
		case 0x02:
			move_left(1);
			break;
		case 0x03:
			new_line();
			buffer[0] = 0;
			line_len = 0;
			show_prompt();
			break;
		case 0x04:
			if (line_len == 0)
				end_of_input();
			delete_at_cursor();
			break;
		case 0x05:
			move_to_end();
			break;
		case 0x06:
			move_right();
			break;
		case 0x08:
		case 0x7f:
			backspace();
			break;
		case '\n':
		case '\r': {
			new_line();
			if (terminal_changed) {
				tcsetattr(0, TCSANOW, &saved_termios);
				terminal_changed = false;
			}
			// History takes the line before the newline is added. For "ls" the buffer ends as l,
			// s, newline, 0 and the result is 3.
			if (line_len)
				remember_line();
			buffer[line_len] = '\n';
			buffer[line_len + 1] = 0;
			restore_terminal();
			return int(line_len + 1);
		}
		case 0x0b:
			line_len = cursor_pos;
			buffer[line_len] = 0;
			out("\033[J");
			break;
		case 0x0c:
			out("\033[H");
			redraw_line(0, line_len - cursor_pos);
			break;
		case 0x0e:
			history_next();
			break;
		case 0x10:
			history_previous();
			break;
		case 0x15:
			if (cursor_pos > 0) {
				int rows = term_row;
				memmove(buffer, buffer + cursor_pos, line_len - cursor_pos + 1);
				line_len -= cursor_pos;
				cursor_pos = 0;
				redraw_line(rows, line_len);
			}
			break;
		case 0x17:
			while (cursor_pos > 0 && isspace(static_cast<unsigned char>(buffer[cursor_pos - 1])))
				backspace();
			while (cursor_pos > 0 && !isspace(static_cast<unsigned char>(buffer[cursor_pos - 1])))
				backspace();
			break;
		case 0x1b:
			escape_sequence();
			break;
		default:
			// 0x9b is left out because terminals may take it as the one-byte form of ESC [, which
			// would disturb the drawing.
			if ((c >= 0x20 && c <= 0x7e) || (c >= 0x80 && c != 0x9b))
				insert_char(c);
			break;
		}
	}
}

} // namespace msh
