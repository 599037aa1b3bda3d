#include "tavsen/process/process_table.h"
