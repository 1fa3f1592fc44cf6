/* A stand-in for the NVIDIA management library, built by the tests as a
   small shared object. The test hands it the figures to report and reads
   back how it was called; the library keeps no state of its own. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct fake_nvml {
    /* What the library reports. */
    int init_result;
    int handle_result;
    unsigned device_count;
    char name[96];
    unsigned utilization;
    unsigned long long memory_total;
    unsigned long long memory_used;
    unsigned temperature;
    int power_result;
    unsigned power_milliwatts;
    char driver[80];
    /* How it was called. */
    int init_calls;
    int shutdown_calls;
    int readings; /* name requests, one per reading */
};

/* Exported by the fake: the figures every later call uses. */
void fake_nvml_attach(struct fake_nvml* figures);

#ifdef __cplusplus
}
#endif
