#include "internal/exchange/live/binance/stream.h"
