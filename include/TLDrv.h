// The TL interface of K410: status codes, records and the exported functions.
// This is the only header that K410 and Telmora share.
#ifndef TLDRV_H
#define TLDRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status codes. 0 is success; every failure or report is negative.
enum TLStatus : int32_t {
    TL_OK = 0,
    TL_ERR_LOCK_TIMEOUT = -2000,       // device lock not obtained in time
    TL_ERR_BUSY = -2001,               // a job is running, or the device reports busy
    TL_ERR_DEVICE_SENSE = -2003,       // sense key 3, 4, 6 or 9 without a more specific code
    TL_ERR_INVALID = -2005,            // invalid or unsupported request
    TL_ERR_NO_MEMORY = -2006,          // memory exhausted
    TL_ERR_SENSE_1504 = -2008,
    TL_ERR_NOT_READY = -2009,          // device not ready
    TL_ERR_ABORTED = -2010,            // command aborted (sense key Bh)
    TL_ERR_SENSE_8001 = -2013,         // ASC/ASCQ 8001h or 8009h
    TL_ERR_SENSE_8002 = -2014,
    TL_ERR_NO_PAPER = -2015,           // no paper in the feeder
    TL_ERR_NO_DEVICE = -2019,          // unknown handle, no matching device, device gone
    TL_ERR_CALIBRATION = -2020,        // device calibration failed
    TL_ERR_SENSE_6200 = -2021,
    TL_END_OF_PAGE = -2022,            // end of page
    TL_ERR_SYSTEM = -2023,             // system failure
    TL_ERR_SENSE_4403 = -2024,
    TL_ERR_SKEW = -2033,               // paper skew
    TL_ERR_SENSE_1505 = -2036,
    TL_END_OF_IMAGE = -2038,           // end of image, more images of the sheet to come
    TL_BLANK_PAPER = -2039,            // blank paper, taken as end of page
    TL_ERR_SENSE_8023 = -2040,
    TL_ERR_NO_JOB = -2041,             // the device's job status reports no job
    TL_ERR_SENSE_8024 = -2042,
    TL_ERR_SENSE_8025 = -2044,
    TL_END_OF_SCAN = -2045,            // end of scan
    TL_ERR_DEVICE = -2999,             // device error, or a failure that carries no code
    TL_ERR_SENSE_1502 = -3001,
    TL_ERR_SENSE_4401 = -3003,
    TL_ERR_SENSE_4402 = -3004,
    TL_ERR_SENSE_6001 = -3005,
    TL_ERR_SENSE_6002 = -3006,
    TL_ERR_SENSE_8007 = -3007,
    TL_ERR_SENSE_6003 = -3010,
    TL_ERR_MULTIFEED = -3101,          // multi-feed
    TL_ERR_SENSE_8015 = -3208,
    TL_ERR_SENSE_801D = -3211,
    TL_COMPOSITE_EOP_MULTIFEED = -60000 // end of page with multi-feed (expanded for the caller)
};

// Version word of every record that crosses the interface.
#define TL_RECORD_VERSION 200

// Driver lifecycle.
int32_t TLInitializeDriver(uint32_t CallerId);
int32_t TLTerminateDriver(uint32_t CallerId);
int32_t TLMemFree(uint32_t CallerId, void* pRecord);

#ifdef __cplusplus
}
#endif

#endif
