/* The authors' header compiles as C11 too: its records and asserts hold there. */
#include "zeqfal_extension.h"

const size_t zeqfal_sample_table_bytes = sizeof(extension_function_table);
