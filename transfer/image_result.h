// What tftp and tftpd say when the management services did not take an
// image: a refused image, or services that did not answer, went away or
// could not write the flash.
#pragma once

#include "mgmt/tral.h"

// Why a flash write or notice failed, in words ("" for success).
const char *image_failure_reason(TralRet ret);

// True when the services looked at the image and refused it; false for
// success and for a failure of the exchange itself.
bool image_refused(TralRet ret);

// Prints the failure of tralImg_writeImage, if any, on standard output.
// Returns 1 when the write failed for any reason but a refused image (that
// is reported, but the exit status stays the transfer's), else 0.
int image_write_report(TralRet ret);

// The same for the load-done notice: 1 when it did not reach the services.
int load_done_report(TralRet ret);
