// true: succeed, whatever the arguments.

int true_main(int, char **)
{
	return 0;
}
