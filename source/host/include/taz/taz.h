// Everything of the host library at once.
#ifndef TAZ_TAZ_H
#define TAZ_TAZ_H

#include "taz/archive.h"
#include "taz/errors.h"
#include "taz/file_io.h"
#include "taz/filter.h"
#include "taz/member_reader.h"
#include "taz/options.h"
#include "taz/record.h"
#include "taz/sink.h"

#endif  // TAZ_TAZ_H
