// functions.cpp - the list of built-in device functions and their
// registration in the function table.
#include "functions/functions.h"

const qbweb_function_entry QBWEB_FUNCTIONS[] = {
    {"gpio0ctrl", qbweb_func_gpio0ctrl},
    {"gpio", qbweb_func_gpio},
};
const size_t QBWEB_FUNCTION_COUNT = sizeof QBWEB_FUNCTIONS / sizeof QBWEB_FUNCTIONS[0];

int functions_register(string_hash* funcs)
{
    gpio_start();
    int missing = 0;
    for (size_t i = 0; i < QBWEB_FUNCTION_COUNT; ++i) {
        // The table keeps one pointer per name; dispatch converts it back.
        uchar* value = reinterpret_cast<uchar*>(QBWEB_FUNCTIONS[i].func);
        if (string_hash_set(funcs, QBWEB_FUNCTIONS[i].name, value) == nullptr)
            ++missing;
    }
    return missing;
}
