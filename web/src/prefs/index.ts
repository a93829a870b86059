// Stored preferences of the page: answer and capture preferences, model pools, the model
// catalogues, and the JSON storage helpers under them. Touches local storage only.
export * from "./catalogues";
export * from "./storage";
export * from "./preferences";
export * from "./modelPools";
