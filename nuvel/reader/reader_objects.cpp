#include "nuvel/reader/reader_objects.h"

#include "nuvel/reader/modual_manager.h"
