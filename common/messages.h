// Messages and exits: the running applet's name, the exit status of a
// failed call, the shared message texts and the one message form
//   name: text[: system error text]
#pragma once

#include <cstdarg>

#define VK_PRINTF(f, a) __attribute__((format(printf, f, a)))

extern const char *vk_applet_name;
extern int vk_default_error_retval;

// Set by the dispatcher before an applet runs: its usage text ("\b" when it
// has none).
extern const char *vk_applet_usage;
extern const char vk_msg_full_version[];

// Every exit of the shared library goes through here.
[[noreturn]] void vk_exit(int status);
// When set, vk_exit calls it instead of ending the process (it must not
// return): the shell runs some applets in its own process.
extern void (*vk_exit_hook)(int status);

// Prints the running applet's usage and exits 1.
[[noreturn]] void vk_show_usage();

extern const char vk_msg_memory_exhausted[];
extern const char vk_msg_invalid_date[];
extern const char vk_msg_write_error[];
extern const char vk_msg_can_not_create_raw_socket[];
extern const char vk_msg_perm_denied_are_you_root[];
extern const char vk_msg_standard_input[];
extern const char vk_msg_standard_output[];
extern const char vk_default_login_shell[];

void vk_verror_msg(const char *fmt, va_list p) VK_PRINTF(1, 0);
void vk_error_msg(const char *fmt, ...) VK_PRINTF(1, 2);
[[noreturn]] void vk_error_msg_and_die(const char *fmt, ...) VK_PRINTF(1, 2);
void vk_vperror_msg(const char *fmt, va_list p) VK_PRINTF(1, 0);
void vk_perror_msg(const char *fmt, ...) VK_PRINTF(1, 2);
[[noreturn]] void vk_perror_msg_and_die(const char *fmt, ...) VK_PRINTF(1, 2);
[[noreturn]] void vk_perror_nomsg_and_die();
void vk_vherror_msg(const char *fmt, va_list p) VK_PRINTF(1, 0);
[[noreturn]] void vk_herror_msg_and_die(const char *fmt, ...) VK_PRINTF(1, 2);
void vk_warn_ignoring_args(int n);

[[noreturn]] void vk_fflush_stdout_and_exit(int status);
