/*
 * Defines the two thinking records that the header declares extern, so that one object of each
 * serves every user of the vocabulary.
 */
#include "tavren_agents/utils/metadata_vocabulary.hpp"

namespace tavren_agents::utils {

const host::JsonObject FINAL_THINKING_AND_ACTIVITY_INFO{
    {"data_type", THINKING_DATA_TYPE}, {"data_value", "**All process has finished**\n\nThe tasks have been finished."}};
const host::JsonObject DEFAULT_THINKING_AND_ACTIVITY_INFO{
    {"data_type", THINKING_DATA_TYPE}, {"data_value", "**Performing agent tasks**\n\nProcessing the tasks."}};

}  // namespace tavren_agents::utils
