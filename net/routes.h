// The IPv4 routing table display, shared by route and netstat -r.
#pragma once

// "U" and the letters of the set route flags (G H R D M, and for IPv6
// D A C), into `buf` of at least 16 bytes.
char *route_flag_text(char *buf, unsigned flags);

// Prints the kernel's IPv4 routing table: numeric addresses when
// `noresolve` is set, the MSS, Window and irtt columns when `extended` is.
void displayroutes(int noresolve, int extended);
