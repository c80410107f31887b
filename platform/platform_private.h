// What each operating system's back end supplies to the shared part.
#ifndef VELNAR_PLATFORM_PRIVATE_H
#define VELNAR_PLATFORM_PRIVATE_H

#include "platform/systemtime.h"

void plat_read_real_clock(SYSTEMTIME *st);

#endif
