/* The interface header is C: this file keeps it so. */
#include "outside/baxti.h"

int BaxtiHeaderIsC(void) {
  CapSet set = {0};
  BAXTI_Callback table[BAXTI_TABLE1_SLOTS] = {0};
  (void)table;
  return BAXTI_IsCodecSupported(set, BAXTI_CODEC_G711_ULAW, 1, 0);
}
