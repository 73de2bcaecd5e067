// Everything of the I/O automation contract in one include.
#pragma once

#include "platform/automation/enum_variant.h"
#include "io_contract/enums.h"
#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "io_contract/type_library.h"
