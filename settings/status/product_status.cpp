// Defines the serializers of the status and statistics records once.
#include "settings/status/product_status.h"

namespace VELTA::Settings {

VELTA_SETTINGS_RECORD_FORMS(, IntegrationStatus);
VELTA_SETTINGS_RECORD_FORMS(, IsolationStatus);
VELTA_SETTINGS_RECORD_FORMS(, MdrStatus);
VELTA_SETTINGS_RECORD_FORMS(, EdrBrevaneStatus);
VELTA_SETTINGS_RECORD_FORMS(, JorvStatus);
VELTA_SETTINGS_RECORD_FORMS(, Nelmor);
VELTA_SETTINGS_RECORD_FORMS(, ProductInfo);
VELTA_SETTINGS_RECORD_FORMS(, ProductAggregatedStatus);
VELTA_SETTINGS_RECORD_FORMS(, MessageBrokerStatistics);

}  // namespace VELTA::Settings
