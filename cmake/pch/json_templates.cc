// The one compilation of the JSON templates that json_templates.h declares.
#include "json_templates.h"

#ifdef QV_JSON_TEMPLATES
QV_JSON_TEMPLATES()
#endif
