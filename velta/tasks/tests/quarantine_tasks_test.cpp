#include "velta/tasks/quarantine_tasks.h"
