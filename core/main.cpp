// Process entry.

#include "core/applets.h"

int main(int argc, char **argv)
{
	vk_enter(argc, argv);
}
