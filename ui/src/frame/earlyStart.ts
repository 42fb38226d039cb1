// Imported first by the render entry, so that its body runs before React and the screens are
// evaluated: the saved-user check's round trip overlaps the rest of the start.
import { startSavedUserCheck } from "../signin/savedUserCheck";

startSavedUserCheck();
