// Russian texts of the filter catalogue's keys (filter names, hints, groups, parameters, options,
// chips and presets).
export const catalogueRu: Record<string, string> = {};
