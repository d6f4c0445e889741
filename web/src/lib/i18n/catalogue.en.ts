// English texts of the filter catalogue's keys (filter names, hints, groups, parameters, options,
// chips and presets).
export const catalogueEn: Record<string, string> = {};
