// User and group names for ids.  Answers are kept for the life of the
// process, so a listing of many files asks each database once per id.
#pragma once

// `name` is the database's name for `id`, or null when it has none.
//   size > 0: the name (at most size-1 characters) copied into buf and buf
//             returned; without a name the id in decimal in buf, and null.
//   size = 0: the name or null; buf untouched.
//   size < 0: as size 0, but a missing name ends the process
//             ("unknown uid 500").
char *my_getug(char *buf, const char *name, long id, int size, char kind);

char *my_getpwuid(char *buf, long uid, int size);
char *my_getgrgid(char *buf, long gid, int size);
