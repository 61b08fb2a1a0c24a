// The outcome of handing an image to the management services.

#include "transfer/image_result.h"

#include <cstdio>

const char *image_failure_reason(TralRet ret)
{
	switch (ret) {
	case TRAL_RET_SUCCESS: return "";
	case TRAL_RET_TIMED_OUT: return "no answer from the management services";
	case TRAL_RET_COMM_ERROR: return "lost the link to the management services";
	case TRAL_RET_INTERNAL_ERROR: return "the flash could not be written";
	case TRAL_RET_INVALID_ARGUMENTS: return "no link to the management services";
	default: return "Illegal image";
	}
}

bool image_refused(TralRet ret)
{
	return ret == TRAL_RET_REFUSED || ret == TRAL_RET_RESOURCE_EXCEEDED || ret == TRAL_RET_NOT_FOUND;
}

int image_write_report(TralRet ret)
{
	if (ret == TRAL_RET_SUCCESS)
		return 0;
	printf("Tftp Image failed: %s.", image_failure_reason(ret));
	return image_refused(ret) ? 0 : 1;
}

int load_done_report(TralRet ret)
{
	if (ret == TRAL_RET_SUCCESS)
		return 0;
	printf("Tftp load done notice failed: %s.", image_failure_reason(ret));
	return 1;
}
