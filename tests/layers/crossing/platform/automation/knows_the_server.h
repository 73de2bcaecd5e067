// A platform header that knows the analyzer server: the layer check must refuse it.
#include "analyzer_server/server.h"
