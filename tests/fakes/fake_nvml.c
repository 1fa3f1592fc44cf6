/* The NVIDIA management library's entry points that telvar reads, answering
   from the figures the test attached. Built twice: complete, and without the
   temperature call (FAKE_NVML_WITHOUT_TEMPERATURE), as an older or broken
   library would be. */
#include "fake_nvml.h"

#include <string.h>

/* Answers NVML calls from a struct the test owns. fake_nvml_attach must come first, then
   nvmlInit_v2 and a handle; until then calls report that the library is uninitialized. The struct
   is used through a pointer, not copied, so the test can change figures between calls and read the
   counters directly, and it must outlive its use here. */
#define EXPORT __attribute__((visibility("default")))

/* Callers see these as plain ints, so the values must equal NVML's own return codes. */
enum {
    SUCCESS = 0,
    ERROR_UNINITIALIZED = 1,
    ERROR_INVALID_ARGUMENT = 2,
    ERROR_INSUFFICIENT_SIZE = 7,
};

typedef struct {
    unsigned gpu;
    unsigned memory;
} utilization_t;

/* Field order is part of the binary interface: free stands before used, as in NVML. */
typedef struct {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
} memory_t;

static struct fake_nvml* s_fig;
static int s_initialized;
/* The one device handle; calls with any other are refused. */
static int s_device;

/* Leaves s_initialized as it was, so attaching new figures does not undo an earlier init. */
EXPORT void fake_nvml_attach(struct fake_nvml* figures) { s_fig = figures; }

/* State is checked before the handle, so a wrong handle before init reports uninitialized. */
static int ready(void* device) {
    if (!s_fig || !s_initialized) return ERROR_UNINITIALIZED;
    return device == &s_device ? SUCCESS : ERROR_INVALID_ARGUMENT;
}

/* least is the smallest buffer accepted, however short the text: a 64-byte buffer for the name is
   refused. The text must also leave room for its terminator, so 95 characters fit in 96 bytes. */
static int copy_text(char* out, unsigned length, unsigned least, const char* text) {
    if (!out) return ERROR_INVALID_ARGUMENT;
    if (length < least || strlen(text) >= length) return ERROR_INSUFFICIENT_SIZE;
    strcpy(out, text);
    return SUCCESS;
}

EXPORT int nvmlInit_v2(void) {
    if (!s_fig) return ERROR_UNINITIALIZED;
    /* Counted before the result is known, so failed attempts count too. Success sets a flag, not a
       depth, and one shutdown undoes several inits. */
    ++s_fig->init_calls;
    if (s_fig->init_result == SUCCESS) s_initialized = 1;
    return s_fig->init_result;
}

EXPORT int nvmlShutdown(void) {
    if (!s_fig || !s_initialized) return ERROR_UNINITIALIZED;
    /* Counts only shutdowns that end an initialized state. */
    ++s_fig->shutdown_calls;
    s_initialized = 0;
    return SUCCESS;
}

EXPORT int nvmlDeviceGetCount_v2(unsigned* count) {
    if (!s_fig || !s_initialized) return ERROR_UNINITIALIZED;
    *count = s_fig->device_count;
    return SUCCESS;
}

EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
    if (!s_fig || !s_initialized) return ERROR_UNINITIALIZED;
    if (index >= s_fig->device_count) return ERROR_INVALID_ARGUMENT;
    /* Checked after the index, so an index out of range is refused whatever handle_result says.
       Every valid index gets the same handle. */
    if (s_fig->handle_result != SUCCESS) return s_fig->handle_result;
    *device = &s_device;
    return SUCCESS;
}

EXPORT int nvmlDeviceGetName(void* device, char* name, unsigned length) {
    int r = ready(device);
    if (r != SUCCESS) return r;
    /* Counted before the copy, so a request with too small a buffer counts as well. */
    ++s_fig->readings;
    return copy_text(name, length, 96, s_fig->name);
}

EXPORT int nvmlDeviceGetUtilizationRates(void* device, utilization_t* out) {
    int r = ready(device);
    if (r != SUCCESS) return r;
    out->gpu = s_fig->utilization;
    out->memory = 0;
    return SUCCESS;
}

EXPORT int nvmlDeviceGetMemoryInfo(void* device, memory_t* out) {
    int r = ready(device);
    if (r != SUCCESS) return r;
    out->total = s_fig->memory_total;
    out->used = s_fig->memory_used;
    /* Derived, so 8 total and 3 used give 5 free. The figures must keep used at or below total, as
       the unsigned subtraction would wrap. */
    out->free = s_fig->memory_total - s_fig->memory_used;
    return SUCCESS;
}

#ifndef FAKE_NVML_WITHOUT_TEMPERATURE
EXPORT int nvmlDeviceGetTemperature(void* device, int sensor, unsigned* out) {
    int r = ready(device);
    if (r != SUCCESS) return r;
    if (sensor != 0) return ERROR_INVALID_ARGUMENT;
    *out = s_fig->temperature;
    return SUCCESS;
}
#endif

EXPORT int nvmlDeviceGetPowerUsage(void* device, unsigned* milliwatts) {
    int r = ready(device);
    if (r != SUCCESS) return r;
    /* Lets power alone fail while the other readings succeed; milliwatts is then left unwritten. */
    if (s_fig->power_result != SUCCESS) return s_fig->power_result;
    *milliwatts = s_fig->power_milliwatts;
    return SUCCESS;
}

EXPORT int nvmlSystemGetDriverVersion(char* version, unsigned length) {
    /* Takes no device, so it checks the state itself instead of calling ready. */
    if (!s_fig || !s_initialized) return ERROR_UNINITIALIZED;
    return copy_text(version, length, 80, s_fig->driver);
}
