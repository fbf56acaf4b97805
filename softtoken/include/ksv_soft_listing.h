/* The software token's own extension, beyond the device operations of
 * ksv_api.h: a listing of the containers it holds. A hardware token's device
 * library has no such call; callers find it with dlsym and use it only when
 * it is there. */
#ifndef KSV_SOFT_LISTING_H
#define KSV_SOFT_LISTING_H

#include <ksv_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* KSV_SoftListContainers writes the names of the token's containers into
 * `names`, each followed by one zero byte, in the order they were made, and
 * their total length into *length. On entry *length is the capacity of
 * `names`; a null `names` asks only for the length. Needs no connection and
 * no login: container names are public, as KSV_GetConNum shows. Returns
 * KSV_OK, KSV_E_BAD_ARGUMENT (null length), KSV_E_BUFFER_TOO_SMALL (nothing
 * written; *length is the size needed), or a store failure. */
KSV_EXPORT uint32_t KSV_CALL KSV_SoftListContainers(uint8_t *names, uint32_t *length);
typedef uint32_t(KSV_CALL *KSV_SoftListContainers_fn)(uint8_t *names, uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif
