// false: fail, whatever the arguments.

int false_main(int, char **)
{
	return 1;
}
