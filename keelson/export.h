#pragma once
// Export macro of libKeelson.so.
#define KEELSON_API __attribute__((visibility("default")))
