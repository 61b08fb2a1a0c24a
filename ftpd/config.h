// quayd's configuration file: parsed once at start-up, looked up by name
// with the sections that apply to the current user and directory.
#pragma once

#include <cstdio>

// Parses /etc/quayd.conf; false when it cannot be opened.
bool config_init();
void config_parse(FILE *f);
void config_clear();
// The user whose sections apply from now on; null for none.
void config_set_user(const char *user);
const char *config_getoption(const char *key);
char *config_read_line(FILE *f);
// Value of a setting read as a number, or def when empty or not a number.
long config_number(const char *key, long def);
// The value equals word, or begins with it, without regard to case.
bool option_is(const char *key, const char *word);
bool option_begins(const char *key, const char *word);
