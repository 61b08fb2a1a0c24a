// SPDX-License-Identifier: GPL-2.0
/*
 * vktest: the board's test module.  It logs its parameters when it is
 * loaded and a line when it is removed, so the module tools can be tried
 * on a real kernel.
 */
#include <linux/init.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

static char *greeting = "hello";
module_param(greeting, charp, 0444);
MODULE_PARM_DESC(greeting, "text logged at load");

static int count = 1;
module_param(count, int, 0444);
MODULE_PARM_DESC(count, "number logged at load");

static int __init vktest_init(void)
{
	pr_info("vktest: loaded, greeting=%s count=%d\n", greeting, count);
	return 0;
}

static void __exit vktest_exit(void)
{
	pr_info("vktest: unloaded\n");
}

module_init(vktest_init);
module_exit(vktest_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test module of the emulated board");
