// libosip2's transaction header uses time types without declaring them.
#pragma once

#include <sys/time.h>

#include <ctime>

#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>
